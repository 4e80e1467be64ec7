#include "engine/src/vault/vault_entries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/testing/vault_engine.hpp"
#include "engine/src/vault/vault_names.hpp"

namespace pellakin::vault {
namespace {

using pellakin::testing::VaultEngine;

TEST(VaultNames, SecretAndScopedNames) {
  for (const char* ok : {"AB", "A1", "A_", "OPENAI_API_KEY"}) EXPECT_TRUE(valid_secret_name(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"A", "1A", "aB", "A-B", "A B", std::string(41, 'A')}) {
    EXPECT_FALSE(valid_secret_name(bad)) << bad;
  }
  EXPECT_TRUE(valid_secret_name(std::string(40, 'A')));

  const std::vector<std::pair<std::string, std::optional<std::string>>> scoped = {
      {"CV_0123ABCD_API_KEY", "API_KEY"},
      {"CV_FFFFFFFF_AB", "AB"},
      {"CV_0123abcd_API_KEY", std::nullopt},  // lower-case digits are not a scope
      {"CV_0123ABCD_A", std::nullopt},        // the base name needs two characters
      {"CV_0123ABC_API_KEY", std::nullopt},
      {"CV_0123ABCG_API_KEY", std::nullopt},
      {"CV_0123ABCD-API_KEY", std::nullopt},
      {"CV_0123ABCD_" + std::string(41, 'A'), std::nullopt},
      {"XV_0123ABCD_API_KEY", std::nullopt},
  };
  for (const auto& [name, base] : scoped) {
    EXPECT_EQ(is_scoped_vault_name(name), base.has_value()) << name;
    EXPECT_EQ(strip_vault_scope(name), base) << name;
  }
}

TEST(VaultNames, HandOverNameOfAnAgent) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0123abcd-1111-4222-8333-444455556666", "CV_0123ABCD_API_KEY"},
      {"FFFFFFFF", "CV_FFFFFFFF_API_KEY"},
      {"0123abcg-1111-4222-8333-444455556666", std::nullopt},
      {"agent-one", std::nullopt},
      {"0123abc", std::nullopt},
  };
  for (const auto& [agent, name] : cases) EXPECT_EQ(handoff_secret_name(agent, "API_KEY"), name) << agent;
}

TEST(AgentVaultGrants, ReplaceThePlainGrantsAndKeepHandedOverOnes) {
  VaultEngine e;
  e.add_agent("a1");
  e.add_entry("ALPHA", "1");
  e.add_entry("BETA", "2");
  e.add_entry("CV_0123ABCD_TOKEN", "3");
  e.grant("a1", "ALPHA");
  e.grant("a1", "CV_0123ABCD_TOKEN");
  auto set = [&](const std::string& agent, const std::vector<std::string>& names) {
    return e.core()->with_db([&](sqlite::Database& db) { return set_agent_vault_grants(db, agent, names); });
  };

  auto agent = set("a1", {"BETA", "BETA"});
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(agent->vault_names, (std::vector<std::string>{"BETA", "CV_0123ABCD_TOKEN"}));
  EXPECT_EQ(e.grants("a1"), (std::vector<std::string>{"BETA", "CV_0123ABCD_TOKEN"}));

  EXPECT_EQ(set("a1", {"ALPHA", "NOPE"}).error(), "Unknown vault entry: NOPE");
  EXPECT_EQ(e.grants("a1"), (std::vector<std::string>{"BETA", "CV_0123ABCD_TOKEN"}));
  EXPECT_EQ(set("ghost", {}).error(), "agent not found");

  e.exec("UPDATE agents SET access = 'readonly' WHERE id = 'a1'");
  EXPECT_EQ(set("a1", {"ALPHA"}).error(), "Read-only agents cannot use the vault");
  EXPECT_EQ(e.grants("a1"), (std::vector<std::string>{"BETA", "CV_0123ABCD_TOKEN"}));
  ASSERT_TRUE(set("a1", {}));
  EXPECT_EQ(e.grants("a1"), (std::vector<std::string>{"CV_0123ABCD_TOKEN"}));
}

TEST(DeleteVaultEntry, RemovesSecretRowAndGrantsAndPublishes) {
  // An engine opened earlier in this process installed the running bot's follower, which
  // publishes the bot's state as well; this counts the vault's own events.
  set_bot_token_removed_hook(nullptr);
  VaultEngine e;
  e.add_agent("a1");
  e.add_agent("a2");
  e.add_entry("SHARED", "s3cret");
  e.add_entry("TELEGRAM_BOT_TOKEN", "bot-token");
  e.grant("a1", "SHARED");
  e.grant("a2", "SHARED");
  e.exec("INSERT INTO settings (key, value) VALUES ('telegram_enabled', 'true')");

  auto removed = e.core()->with_db([](sqlite::Database& db) { return remove_vault_entry_rows(db, "NOT_THERE"); });
  EXPECT_TRUE(removed.value().empty());

  auto deleted = delete_vault_entry(*e.core(), "SHARED");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(e.memory().values.contains("SHARED"));
  EXPECT_TRUE(e.grants("a1").empty());
  // Each agent that lost the grant is published without it, then the remaining entries.
  ASSERT_EQ(e.event_names(), (std::vector<std::string>{"agent://agent", "agent://agent", "agent://vault"}));
  std::vector<std::string> published = {e.events()[0].payload["id"], e.events()[1].payload["id"]};
  std::sort(published.begin(), published.end());
  EXPECT_EQ(published, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(e.events()[0].payload["vaultNames"], Json::array());
  EXPECT_EQ(json::write(e.events().back().payload),
            R"([{"name":"TELEGRAM_BOT_TOKEN","note":"","source":"manual","createdAt":1}])");
  EXPECT_EQ(e.setting("telegram_enabled"), "true");  // the bot token is still there

  // Whatever is deleted once the bot token is gone switches the bot off; unknown names succeed.
  ASSERT_TRUE(delete_vault_entry(*e.core(), "TELEGRAM_BOT_TOKEN"));
  e.exec("UPDATE settings SET value = 'true' WHERE key = 'telegram_enabled'");
  ASSERT_TRUE(delete_vault_entry(*e.core(), "NEVER_STORED"));
  EXPECT_EQ(e.setting("telegram_enabled"), "false");
  EXPECT_EQ(e.setting("telegram_bot_name"), "");
  EXPECT_EQ(e.event_names().size(), 5u);
}

TEST(DeleteVaultEntry, NameCheckAndUnavailableStore) {
  VaultEngine e;
  EXPECT_EQ(delete_vault_entry(*e.core(), "lower").error(), "Invalid vault name");
  EXPECT_TRUE(e.event_names().empty());

  // A store that cannot be opened keeps the secret, so the entry stays too.
  e.add_entry("KEPT", "v");
  e.memory().available = false;
  EXPECT_EQ(delete_stored_secret(e.memory(), "CV_0123ABCD_KEY").error(), "No keychain available");
  EXPECT_EQ(delete_vault_entry(*e.core(), "KEPT").error(), "No keychain available");
  EXPECT_EQ(e.memory().values.at("KEPT"), "v");
  EXPECT_TRUE(e.event_names().empty());

  e.memory().available = true;
  e.memory().fail_remove = "Could not write to the keychain";
  EXPECT_EQ(delete_vault_entry(*e.core(), "KEPT").error(), "Could not write to the keychain");
  auto rows = e.core()->with_db([](sqlite::Database& db) { return db.query_value<int64_t>("SELECT COUNT(*) FROM vault_entries"); });
  EXPECT_EQ(rows.value(), 1);
}

}  // namespace
}  // namespace pellakin::vault
