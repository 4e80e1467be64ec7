// `pellakin decisions-set-key`: the decision service's key from standard input into the secret
// store that `serve` opens for the same data folder.
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

const std::string usage = "usage: pellakin decisions-set-key [--data-dir PATH]  (the key is read from stdin)";
const std::map<std::string, std::optional<std::string>> file_store = {
    {"PELLAKIN_KEYCHAIN", "file"}, {"PELLAKIN_MASTER_KEY", "an end-to-end test master key"}};

class DecisionsSetKey : public ::testing::Test {
 protected:
  EngineRun set(const std::string& input, std::vector<std::string> args = {},
                std::map<std::string, std::optional<std::string>> more = {}) {
    std::map<std::string, std::optional<std::string>> env = file_store;
    env["HOME"] = dir.path().string();
    for (auto& [k, v] : more) env[k] = v;
    args.insert(args.begin(), "decisions-set-key");
    return run_engine(args, env, input);
  }
  std::string data() const { return (dir / "data").string(); }
  testing::TempDir dir;
};

}  // namespace

TEST_F(DecisionsSetKey, TheServedEngineFindsTheStoredKey) {
  auto r = set("  abc-key  \n", {"--data-dir", data()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");
  // Encrypted in the data folder's file store, never in the clear.
  ASSERT_TRUE(std::filesystem::exists(dir / "data/keychain.bin"));
  EXPECT_EQ(testing::read_file(dir / "data/keychain.bin").find("abc-key"), std::string::npos);

  ClaudeServe s(R"({"steps": []})", file_store);
  ASSERT_TRUE(s.ready()) << s.why();
  // The served engine has its own data folder: the key went to the given one.
  auto other = s.rpc("decisions_status", Json::object());
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["configured"], false);
  auto again = set("xyz-key", {"--data-dir=" + s.data().string()});
  EXPECT_EQ(again.code, 0) << again.err;
  // The engine reads its secret store at start and trusts a missing key for a while.
  ASSERT_TRUE(s.restart());
  auto status = s.rpc("decisions_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["configured"], true) << json::write(*status);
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
      {"abc", {"--data-dir="}, 2, "error: --data-dir must not be empty\n"},
      {"abc", {"--data-dir", ""}, 2, "error: --data-dir must not be empty\n"},
      {"abc", {"--data-dir"}, 2, "error: --data-dir needs a value\n" + usage + "\n"},
      {"abc", {"--bogus=1"}, 2, "error: Unknown argument\n" + usage + "\nUnknown option: --bogus\n"},
      {"abc", {"extra"}, 2, "error: Unknown argument\n" + usage + "\nUnexpected word: extra\n"},
  };
  for (auto& c : cases) {
    auto r = set(c.input, c.args);
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data/keychain.bin"));

}

// A key that cannot be stored gets one line saying why: the store's own reason, not that reason
// and then "No keychain available" as if no store had been asked for.
TEST_F(DecisionsSetKey, AKeyThatCannotBeStoredSaysWhyInOneLine) {
  dir.write("plain", "a file, not a folder");
  const std::string under_file = (dir / "plain/data").string();
  const std::optional<std::string> unset;
  struct {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  } cases[] = {
      {"a data folder that cannot be made",
       {"--data-dir", under_file},
       {},
       "error: could not create " + under_file + ": Not a directory\n"},
      {"a master key too short", {"--data-dir", data()}, {{"PELLAKIN_MASTER_KEY", "short"}},
       "error: PELLAKIN_MASTER_KEY must be at least 16 characters\n"},
      {"an unknown keychain", {"--data-dir", data()}, {{"PELLAKIN_KEYCHAIN", "System"}},
       "error: PELLAKIN_KEYCHAIN must be file or system\n"},
      // The file store was asked for: the login keychain would keep the key where the engine
      // never looks.
      {"the file keychain with no data folder",
       {},
       {{"HOME", unset}, {"XDG_DATA_HOME", unset}, {"PELLAKIN_DATA_DIR", unset}},
       "error: no data folder: pass --data-dir or set HOME\n"},
  };
  for (const auto& c : cases) {
    auto r = set("abc-key", c.args, c.env);
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data/keychain.bin"));

  // A keychain.bin of another master key: its reason in the one line, no start-up warning first.
  ASSERT_EQ(set("first-key", {"--data-dir", data()}).code, 0);
  const std::string sealed = testing::read_file(dir / "data/keychain.bin");
  auto other = set("abc-key", {"--data-dir", data()}, {{"PELLAKIN_MASTER_KEY", "another master key of it"}});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "error: No keychain available: keychain.bin cannot be read with this master key\n");
  EXPECT_EQ(testing::read_file(dir / "data/keychain.bin"), sealed);

  // The login keychain with no session bus: its reason, and the way to go without one.
  auto login = set("abc-key", {"--data-dir", data()},
                   {{"PELLAKIN_KEYCHAIN", unset},
                    {"DBUS_SESSION_BUS_ADDRESS", unset},
                    {"DISPLAY", unset},
                    {"XDG_RUNTIME_DIR", unset}});
  EXPECT_EQ(login.code, 1);
  EXPECT_EQ(login.err.rfind("error: No keychain available: ", 0), 0u) << login.err;
  EXPECT_TRUE(login.err.ends_with(
      " (without a desktop session, set PELLAKIN_KEYCHAIN=file here and for the engine)\n"))
      << login.err;
  EXPECT_EQ(std::count(login.err.begin(), login.err.end(), '\n'), 1) << login.err;
}

}  // namespace pellakin::e2e

namespace pellakin::e2e {

// The bearer key must not travel in the clear: only https, or http to this computer, is taken.
TEST(DecisionsEndpoint, AnAddressInTheClearIsIgnoredWithAWarning) {
  const std::string warning =
      "warning: PELLAKIN_DECISIONS_URL is neither https:// nor http:// to this computer; it is ignored";
  struct {
    std::string url;
    bool warned;
  } cases[] = {{"http://decisions.example/v1/decisions", true},
               {"http://127.0.0.1.example/v1/decisions", true},
               {"http://user@127.0.0.1:9/v1/decisions", true},
               {"http://127.0.0.1:9/v1/decisions", false},
               {"https://decisions.example/v1/decisions", false}};
  for (const auto& c : cases) {
    testing::ClaudeServe s(R"({"steps": []})", {{"PELLAKIN_DECISIONS_URL", c.url}});
    ASSERT_TRUE(s.ready()) << s.why();
    s.stop(SIGTERM);
    EXPECT_EQ(s.why().find(warning) != std::string::npos, c.warned) << c.url << ": " << s.why();
    EXPECT_EQ(s.why().find(c.url), std::string::npos) << c.url;
  }
}

}  // namespace pellakin::e2e
