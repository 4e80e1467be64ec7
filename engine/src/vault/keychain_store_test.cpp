#include "engine/src/vault/keychain_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/vault_engine.hpp"

namespace pellakin::vault {
namespace {

using ::pellakin::testing::TempDir;

constexpr const char* kService = "pellakin.test";

// The keychain store over the scripted `security`, with its items file and start log.
struct FakeKeychain {
  FakeKeychain()
      : items(dir / "items.json"),
        log(dir / "calls.jsonl"),
        store_env("FAKE_SECURITY_STORE", items.string()),
        log_env("FAKE_SECURITY_LOG", log.string()),
        mode_env("FAKE_SECURITY_MODE", std::nullopt),
        store(security_tool(std::string(PELLAKIN_FAKES_DIR) + "/fake_security", kService, "/usr/bin:/bin")) {}

  Json item_map() {
    if (!std::filesystem::exists(items)) return Json::object();
    return json::parse(::pellakin::testing::read_file(items)).value()[kService];
  }
  void put_item(const std::string& account, const std::string& text) {
    Json all = std::filesystem::exists(items) ? json::parse(::pellakin::testing::read_file(items)).value() : Json::object();
    all[kService][account] = text;
    dir.write("items.json", json::write(all));
  }
  // The starts since the last call.
  std::vector<Json> calls() {
    auto out = testing::read_json_lines(log);
    std::filesystem::remove(log);
    return out;
  }
  // The stdin of the one script run among the calls.
  std::string script(const std::vector<Json>& calls) {
    std::string out;
    for (const auto& c : calls) {
      if (c["args"] == Json::array({"-i"})) out += c["stdin"].get<std::string>();
    }
    return out;
  }

  TempDir dir;
  std::filesystem::path items, log;
  testing::ScopedEnv store_env, log_env, mode_env;
  KeychainStore store;
};

TEST(KeychainStoredText, FormsAndPartCounts) {
  EXPECT_EQ(keychain_stored_text("abc"), "abc");
  EXPECT_EQ(keychain_stored_text(""), "");
  for (const char* hexed : {"a\nb", "tab\there", "\xc3\xa9", "pkhex:abc", "pkparts:2", "del\x7f"}) {
    std::string stored = keychain_stored_text(hexed);
    EXPECT_TRUE(stored.starts_with("pkhex:")) << stored;
    EXPECT_EQ(decode_stored_text(stored).value(), hexed);
  }
  for (const char* damaged : {"pkhex:6", "pkhex:zz", "pkhex:ff"}) {
    EXPECT_EQ(decode_stored_text(damaged).error(), "Could not read from the keychain") << damaged;
  }
  const std::vector<std::pair<std::string, uint64_t>> counts = {
      {"pkparts:3", 3}, {"pkparts:+3", 3}, {"pkparts:0", 0}, {"pkparts:", 0}, {"pkparts:x", 0},
      {"pkparts:-1", 0}, {"pkparts:3 ", 0}, {"pkparts:18446744073709551616", 0}, {"other", 0}};
  for (const auto& [text, n] : counts) EXPECT_EQ(stored_part_count(text), n) << text;
}

TEST(KeychainStore, ValuesTravelHexEncodedOnStandardInputOnly) {
  FakeKeychain k;
  ASSERT_TRUE(k.store.set("API_KEY", "abc"));
  auto calls = k.calls();
  ASSERT_EQ(calls.size(), 3u);  // find, script, read-back find
  EXPECT_EQ(calls[0]["args"], Json::parse(R"(["find-generic-password","-s","pellakin.test","-a","API_KEY","-w"])"));
  EXPECT_EQ(calls[1]["args"], Json::parse(R"(["-i"])"));
  EXPECT_EQ(calls[1]["stdin"], "add-generic-password -U -s pellakin.test -a API_KEY -X 616263\n");
  for (const auto& c : calls) {
    for (const auto& a : c["args"]) EXPECT_EQ(a.get<std::string>().find("abc"), std::string::npos);
  }
  EXPECT_EQ(k.store.get("API_KEY").value(), "abc");
  EXPECT_EQ(k.item_map()["API_KEY"], "abc");

  for (const std::string value : {"two\nlines", "tab\t", "gr\xc3\xbc\xc3\x9f", "pkhex:6162", "pkparts:1"}) {
    ASSERT_TRUE(k.store.set("ODD", value)) << value;
    EXPECT_TRUE(k.item_map()["ODD"].get<std::string>().starts_with("pkhex:"));
    EXPECT_EQ(k.store.get("ODD").value(), value);
  }
}

TEST(KeychainStore, LongValuesAreSplitIntoPartsAndLeftoversDeleted) {
  FakeKeychain k;
  ASSERT_TRUE(k.store.set("ONE", std::string(1900, 'a')));
  EXPECT_EQ(k.item_map().size(), 1u);

  ASSERT_TRUE(k.store.set("LONG", std::string(1901, 'b')));
  auto items = k.item_map();
  EXPECT_EQ(items["LONG"], "pkparts:2");
  EXPECT_EQ(items["LONG.part0"].get<std::string>().size(), 1900u);
  EXPECT_EQ(items["LONG.part1"], "b");
  EXPECT_EQ(k.store.get("LONG").value(), std::string(1901, 'b'));

  k.calls();
  ASSERT_TRUE(k.store.set("LONG", std::string(3 * 1900, 'c')));
  EXPECT_EQ(k.script(k.calls()).find("delete-generic-password"), std::string::npos);
  ASSERT_TRUE(k.store.set("LONG", "short"));
  std::string script = k.script(k.calls());
  EXPECT_NE(script.find("add-generic-password -U -s pellakin.test -a LONG -X 73686f7274\n"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(script.find("delete-generic-password -s pellakin.test -a LONG.part" + std::to_string(i) + "\n"),
              std::string::npos);
  }
  EXPECT_EQ(k.item_map().size(), 2u);  // ONE and LONG

  ASSERT_TRUE(k.store.set("LONG", std::string(2000, 'd')));
  ASSERT_TRUE(k.store.remove("LONG"));
  EXPECT_FALSE(k.item_map().contains("LONG.part1"));
  EXPECT_FALSE(k.item_map().contains("LONG"));
}

TEST(KeychainStore, OddItemsAndMissingOnes) {
  FakeKeychain k;
  for (const char* head : {"pkparts:0", "pkparts:", "pkparts:x"}) {
    k.put_item("HEAD", head);
    EXPECT_EQ(k.store.get("HEAD").value(), "") << head;
  }
  k.put_item("HEAD", "pkparts:2");
  k.put_item("HEAD.part0", "abc");
  EXPECT_EQ(k.store.get("HEAD").error(), "Could not read from the keychain");
  k.put_item("BROKEN", "pkhex:zz");
  EXPECT_EQ(k.store.get("BROKEN").error(), "Could not read from the keychain");

  EXPECT_EQ(k.store.get("NOBODY").value(), std::nullopt);
  EXPECT_TRUE(k.store.remove("NOBODY"));
}

TEST(KeychainStore, WritesThatDoNotTakeAreFailuresAndNamesStayOutOfScripts) {
  FakeKeychain k;
  ASSERT_TRUE(k.store.set("KEPT", "old"));
  testing::ScopedEnv locked("FAKE_SECURITY_MODE", "locked");
  EXPECT_EQ(k.store.set("KEPT", "new").error(), "Could not write to the keychain");
  EXPECT_EQ(k.store.remove("KEPT").error(), "Could not write to the keychain");
  EXPECT_EQ(k.store.get("KEPT").value(), "old");

  k.calls();
  EXPECT_EQ(k.store.set("TWO WORDS\ndelete-generic-password -s x -a y", "v").error(), "Could not write to the keychain");
  EXPECT_TRUE(k.calls().empty());
}

TEST(KeychainStore, WithoutTheToolTheStoreIsUnavailable) {
  TempDir dir;
  KeychainStore store(security_tool((dir / "no-such-security").string(), kService, "/usr/bin:/bin"));
  auto status = store.status();
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.backend, "none");
  EXPECT_EQ(status.reason, "The security tool was not found");
  EXPECT_EQ(store.get("A").error(), "Could not read from the keychain");
  EXPECT_EQ(store.set("A", "v").error(), "Could not read from the keychain");
  EXPECT_EQ(store.remove("A").error(), "Could not read from the keychain");
}

TEST(KeychainStore, SecretServiceTakesTheSameOperations) {
  TempDir dir;
  testing::ScopedEnv items("FAKE_SECRET_TOOL_STORE", (dir / "items.json").string());
  testing::ScopedEnv log("FAKE_SECRET_TOOL_LOG", (dir / "calls.jsonl").string());
  const std::string fake = std::string(PELLAKIN_FAKES_DIR) + "/fake_secret_tool";
  {
    // No session bus (a server): unavailable, named as what it would be.
    testing::ScopedEnv no_bus("FAKE_SECRET_TOOL_MODE", "nodbus");
    auto status = KeychainStore(secret_tool(fake, kService, "/usr/bin:/bin")).status();
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.backend, "none");
    EXPECT_EQ(status.reason, "The Secret Service did not answer: secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY");
  }
  KeychainStore store(secret_tool(fake, kService, "/usr/bin:/bin"));
  EXPECT_TRUE(store.status().available);
  EXPECT_EQ(store.status().backend, "secret-service");
  std::string value = "line one\n" + std::string(2500, 'x');
  ASSERT_TRUE(store.set("LONG_ONE", value));
  EXPECT_EQ(store.get("LONG_ONE").value(), value);
  std::string calls = ::pellakin::testing::read_file(dir / "calls.jsonl");
  EXPECT_NE(calls.find(R"("args": ["store", "--label=pellakin.test LONG_ONE.part0", "service", "pellakin.test", "account", "LONG_ONE.part0"])"),
            std::string::npos);
  EXPECT_EQ(calls.find("line one"), std::string::npos);  // hex form, and only on standard input
  ASSERT_TRUE(store.remove("LONG_ONE"));
  EXPECT_EQ(::pellakin::testing::read_file(dir / "items.json"), R"({"pellakin.test": {}})");

  testing::ScopedEnv no_bus("FAKE_SECRET_TOOL_MODE", "nodbus");
  EXPECT_EQ(store.get("LONG_ONE").error(), "Could not read from the keychain");
  EXPECT_EQ(store.set("LONG_ONE", "v").error(), "Could not read from the keychain");
}

}  // namespace
}  // namespace pellakin::vault
