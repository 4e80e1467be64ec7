#include "engine/src/vault/vault_rows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/vault/composio_state.hpp"
#include "engine/testing/engine_rows.hpp"
#include "engine/src/core/core.hpp"
#include "engine/testing/memory_secret_store.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::vault {
namespace {

using MemoryStore = pellakin::testing::MemorySecretStore;

TEST(VaultNames, Table) {
  for (const std::string& ok : std::vector<std::string>{"A", "TELEGRAM_BOT_TOKEN", "X1_2", std::string(40, 'Z')}) EXPECT_TRUE(valid_vault_name(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", "1ABC", "Abc", "_A", "A-B", "A B", std::string(41, 'Z'), "\xc3\x84"}) {
    EXPECT_FALSE(valid_vault_name(bad)) << bad;
  }
}

TEST(VaultCheckAndSet, RefusalsInOrder) {
  MemoryStore store;
  EXPECT_EQ(vault_check_and_set(store, "bad", "v").error(), "Invalid vault name");
  EXPECT_EQ(vault_check_and_set(store, "K", std::string(16'385, 'x')).error(), "Value is too large");
  EXPECT_EQ(vault_check_and_set(store, "K", "").error(), "Value is required");
  EXPECT_EQ(vault_check_and_set(store, "K", std::string("a\0b", 3)).error(), "Invalid vault value");
  EXPECT_TRUE(vault_check_and_set(store, "K", std::string(16'384, 'x')));
  store.available = false;
  EXPECT_EQ(vault_check_and_set(store, "K", "v").error(), "No keychain available");
  EXPECT_EQ(store.values.at("K").size(), 16'384u);
}

TEST(VaultStoreSecret, RowsKeepTheirFirstTimeAndNotesAreCleaned) {
  testing::TempDir dir;
  core::Core core;
  core.data_dir = dir.path();
  core.db = pellakin::testing::open_engine_db(dir);
  auto store = std::make_shared<MemoryStore>();
  core.vault.with([&](auto& s) { s = store; });
  std::vector<Json> published;
  core.event_sink = [&](std::string_view name, const Json& payload) {
    if (name == "agent://vault") published.push_back(payload);
  };

  set_test_clock_ms(1000);
  auto first = vault_store_secret(core, "B_KEY", "value-1", std::string("  first note  "), "manual");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (VaultEntry{"B_KEY", "first note", "manual", 1000}));
  set_test_clock_ms(2000);
  rt::register_secrets(std::string("vault-note-secret"));
  auto again = vault_store_secret(core, "B_KEY", "value-2", "has vault-note-secret " + std::string(300, 'n'), "handoff");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->created_at, 1000);
  EXPECT_EQ(again->source, "handoff");
  EXPECT_TRUE(again->note.starts_with("has [REDACTED] n"));
  EXPECT_EQ(text::char_count(again->note), 200u);
  ASSERT_TRUE(vault_store_secret(core, "A_KEY", "x", std::nullopt, "manual"));
  set_test_clock_ms(0);

  EXPECT_EQ(store->values.at("B_KEY"), "value-2");
  auto listed = vault_entries_locked(core);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "A_KEY");
  EXPECT_EQ((*listed)[0].note, "");
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(json::write(published.back()[0]), R"({"name":"A_KEY","note":"","source":"manual","createdAt":2000})");

  // A refused value records nothing and publishes nothing.
  EXPECT_EQ(vault_store_secret(core, "C_KEY", "", std::nullopt, "manual").error(), "Value is required");
  EXPECT_EQ(vault_entries_locked(core)->size(), 2u);
  EXPECT_EQ(published.size(), 3u);
}

TEST(VaultStoreSecret, ANewComposioKeyClearsTheCachedOne) {
  testing::TempDir dir;
  core::Core core;
  core.data_dir = dir.path();
  core.db = pellakin::testing::open_engine_db(dir);
  core.vault.with([&](auto& s) { s = std::make_shared<MemoryStore>(); });
  remember_composio_key(dir.path(), "old-key");
  ASSERT_TRUE(vault_store_secret(core, "OTHER", "x", std::nullopt, "manual"));
  EXPECT_EQ(composio_cached_key(dir.path()), "old-key");
  ASSERT_TRUE(vault_store_secret(core, "COMPOSIO_API_KEY", "new-key", std::nullopt, "manual"));
  EXPECT_EQ(composio_cached_key(dir.path()), std::nullopt);
}

TEST(VaultEntriesJson, MembersInOrder) {
  EXPECT_EQ(json::write(vault_entries_json({{"GH_TOKEN", "for \"ci\"", "manual", 1700000000123}, {"B", "", "handoff", 0}})),
            R"([{"name":"GH_TOKEN","note":"for \"ci\"","source":"manual","createdAt":1700000000123},)"
            R"({"name":"B","note":"","source":"handoff","createdAt":0}])");
  EXPECT_EQ(json::write(vault_entries_json({})), "[]");
}

}  // namespace
}  // namespace pellakin::vault
