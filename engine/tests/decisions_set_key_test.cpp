// `pellakin decisions-set-key`: the decision service's key from standard input into the keychain.
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

const std::string usage = "usage: pellakin decisions-set-key [--data-dir PATH]  (the key is read from stdin)";

class DecisionsSetKey : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env(std::map<std::string, std::optional<std::string>> more = {}) {
    std::map<std::string, std::optional<std::string>> e = {{"HOME", dir.path().string()},
                                                           {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                           {"PELLAKIN_VAULT_SERVICE", std::nullopt},
                                                           {"PELLAKIN_KEYCHAIN", std::nullopt}};
    for (auto& [k, v] : more) e[k] = v;
    return e;
  }
  EngineRun set(const std::string& input, std::vector<std::string> args = {},
                std::map<std::string, std::optional<std::string>> more = {}) {
    args.insert(args.begin(), "decisions-set-key");
    return run_engine(args, env(std::move(more)), input);
  }
  std::string keychain() {
    auto file = dir / "config" / "pellakin" / "login-keychain.json";
    return std::filesystem::exists(file) ? testing::read_file(file) : "";
  }
  testing::TempDir dir;
};

}  // namespace

TEST_F(DecisionsSetKey, StoresTheTrimmedKeyUnderTheEnginesKeychainService) {
  auto r = set("abc\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(keychain(), R"({"pellakin.vault":{"PELLAKIN.DECISIONS":"616263"}})");

  // The service the engine itself is told to use; the data folder takes no lock and is not made.
  r = set("xyz", {"--data-dir", (dir / "data").string()}, {{"PELLAKIN_VAULT_SERVICE", " app.corvessa.desktop.engine "}});
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(keychain(),
            R"({"app.corvessa.desktop.engine":{"PELLAKIN.DECISIONS":"78797a"},"pellakin.vault":{"PELLAKIN.DECISIONS":"616263"}})");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));

  EXPECT_EQ(set(std::string(512, 'k'), {"--data-dir=" + (dir / "d").string()}).out, "ok\n");
}

TEST_F(DecisionsSetKey, RefusedKeysAndArgumentsWriteOneErrorLine) {
  const std::string ascii = "error: The key must be one line of printable ASCII without spaces\n";
  struct {
    std::string input;
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {"a b", {}, 1, ascii},
      {"abc\ndef\n", {}, 1, ascii},
      {std::string(513, 'k'), {}, 1, ascii},
      {"", {}, 1, "error: The key is empty\n"},
      {"\xff\xfe", {}, 1, "error: could not read the key from stdin\n"},
      {"abc", {"-h"}, 2, "error: " + usage + "\n"},
      {"abc", {"--help"}, 2, "error: " + usage + "\n"},
      {"abc", {"--data-dir="}, 2, "error: --data-dir must not be empty\n"},
      {"abc", {"--data-dir", ""}, 2, "error: --data-dir must not be empty\n"},
      {"abc", {"--data-dir"}, 2, "error: --data-dir needs a value\n" + usage + "\n"},
      {"abc", {"--bogus=1"}, 2, "error: Unknown argument\n" + usage + "\n"},
      {"abc", {"extra"}, 2, "error: Unknown argument\n" + usage + "\n"},
  };
  for (auto& c : cases) {
    auto r = set(c.input, c.args);
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(keychain(), "");
}

TEST_F(DecisionsSetKey, WithoutAUsableKeychain) {
  auto none = set("abc", {}, {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "error: No keychain available\n");

  auto bad_choice = set("abc", {}, {{"PELLAKIN_KEYCHAIN", "System"}});
  EXPECT_EQ(bad_choice.code, 1);
  EXPECT_EQ(bad_choice.err, "error: PELLAKIN_KEYCHAIN must be file or system\nerror: No keychain available\n");

  dir.write("config/pellakin/login-keychain.json", "damaged", 0600);
  auto damaged = set("abc");
  EXPECT_EQ(damaged.code, 1);
  EXPECT_EQ(damaged.err, "error: Could not write to the keychain\n");
  EXPECT_EQ(keychain(), "damaged");
  EXPECT_EQ(damaged.out, "");
}

}  // namespace pellakin::e2e
