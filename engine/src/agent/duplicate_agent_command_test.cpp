#include "engine/src/agent/duplicate_agent_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/admin_engine.hpp"

namespace pellakin::agent {
namespace {

using pellakin::testing::AdminEngine;

constexpr const char* kCopiedColumns =
    "json_array(title, description, section_id, avatar_seed, backup_models, skills, github, browser_profile, "
    "extra_dirs, notify, coding_json, plan_first, savers_json, computer_json, cache_ttl)";

class DuplicateAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.exec("INSERT INTO mcp_servers (id, name, kind, command, enabled_by_default, created_at) VALUES "
                "('s-default', 'Default', 'stdio', 'x', 1, 1), ('s-chosen', 'Chosen', 'stdio', 'y', 0, 1);"
                "INSERT INTO vault_entries (name, created_at) VALUES ('GITHUB_TOKEN', 1), ('CV_0123ABCD_API_KEY', 1);"
                "INSERT INTO sections (id, name, position) VALUES (4, 'Work', 0)");
    source = engine.ok("create_agent", R"({"name":"Ann","provider":"claude","persona":"terse","access":"readonly"})")["id"];
    engine.exec_args(
        "UPDATE agents SET title = 'Reviewer', description = 'reads diffs', section_id = 4, avatar_seed = 'seed-7', "
        "skills = '[\"review\"]', github = 1, browser_profile = 'work', plan_first = 1, cache_ttl = '1h', "
        "cost_usd = 3.5, runs = 9, pinned = 1 WHERE id = ?1",
        source);
    engine.exec_args("DELETE FROM agent_mcp WHERE agent_id = ?1", source);
    engine.exec_args("INSERT INTO agent_mcp (agent_id, server_id) VALUES (?1, 's-chosen')", source);
    engine.exec_args("INSERT INTO agent_vault (agent_id, name) VALUES (?1, 'GITHUB_TOKEN'), (?1, 'CV_0123ABCD_API_KEY')",
                     source);
    engine.exec_args("INSERT INTO memories (agent_id, text, inclusion, origin, created_at, updated_at, remote_id, "
                     "synced_at) VALUES (?1, 'likes tabs', 'essential', 'user', 10, 20, 'r-1', 30), "
                     "(?1, 'ships on fridays', 'search', 'agent', 11, 21, 'r-2', 31)",
                     source);
  }
  std::string column_list(const std::string& sql, const std::string& agent) {
    return engine.scalar("SELECT IFNULL(group_concat(v, ','), '') FROM (" + sql + ")", agent);
  }
  AdminEngine engine;
  std::string source;
};

TEST_F(DuplicateAgent, TheCopyTakesSettingsGrantsAndMemoriesButNoHistory) {
  engine.clear_events();
  Json copy = engine.ok("duplicate_agent", json::write(Json{{"id", source}, {"memories", true}}));
  const std::string id = copy["id"];
  EXPECT_NE(id, source);
  EXPECT_EQ(copy["name"], "Ann copy");
  EXPECT_EQ(copy["persona"], "terse");
  EXPECT_EQ(copy["access"], "readonly");
  EXPECT_EQ(engine.scalar("SELECT " + std::string(kCopiedColumns) + " FROM agents WHERE id = ?1", id),
            engine.scalar("SELECT " + std::string(kCopiedColumns) + " FROM agents WHERE id = ?1", source));
  EXPECT_EQ(engine.scalar("SELECT cost_usd || '|' || runs || '|' || pinned FROM agents WHERE id = ?1", id), "0.0|0|0");
  // The creation's default server is replaced by the source's own choice.
  EXPECT_EQ(column_list("SELECT server_id AS v FROM agent_mcp WHERE agent_id = ?1", id), "s-chosen");
  // A secret scoped to the source stays its own.
  EXPECT_EQ(column_list("SELECT name AS v FROM agent_vault WHERE agent_id = ?1", id), "GITHUB_TOKEN");
  EXPECT_EQ(column_list("SELECT text || '|' || inclusion || '|' || origin || '|' || created_at || '|' || updated_at || "
                        "'|' || IFNULL(remote_id, '-') || '|' || synced_at AS v FROM memories WHERE agent_id = ?1 "
                        "ORDER BY id",
                        id),
            "likes tabs|essential|user|10|20|-|0,ships on fridays|search|agent|11|21|-|0");
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM memories m JOIN memories s ON s.id = m.id "
                                  "WHERE m.agent_id = ?1 AND s.agent_id = ?2",
                                  id, source),
            0);
  // The source worked in its default folder: the copy has a default folder of its own.
  const auto own = engine.core()->data_dir / "workspaces" / id;
  EXPECT_EQ(copy["workspace"], own.string());
  EXPECT_TRUE(std::filesystem::is_directory(own));
  auto announced = engine.events("agent://agent");
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back()["id"], id);
  EXPECT_EQ(announced.back()["title"], "Reviewer");
}

TEST_F(DuplicateAgent, WithoutMemoriesOrGrantsTheCopyHasNoneAndSharesAChosenFolder) {
  pellakin::testing::TempDir outside;  // a project folder away from the engine's data
  const auto folder = outside / "project";
  std::filesystem::create_directories(folder);
  engine.exec_args("UPDATE agents SET workspace = ?2 WHERE id = ?1", source, folder.string());
  engine.exec_args("DELETE FROM agent_mcp WHERE agent_id = ?1", source);
  Json copy = engine.ok("duplicate_agent", json::write(Json{{"id", source}}));
  const std::string id = copy["id"];
  EXPECT_EQ(copy["workspace"], folder.string());
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM memories WHERE agent_id = ?1", id), 0);
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM agent_mcp WHERE agent_id = ?1", id), 0);
  EXPECT_EQ(engine.ok("duplicate_agent", json::write(Json{{"id", id}, {"memories", false}}))["name"], "Ann copy copy");
  // A name at the longest still has a copy: cut to fit with " copy", on a character boundary.
  std::string longest;
  for (int i = 0; i < 194; ++i) longest += "é";
  engine.exec_args("UPDATE agents SET name = ?2 WHERE id = ?1", source, longest + " zzzzz");
  EXPECT_EQ(engine.ok("duplicate_agent", json::write(Json{{"id", source}}))["name"], longest + " copy");
  // A name stored before line breaks were refused still has a copy, on one line.
  engine.exec_args("UPDATE agents SET name = ?2 WHERE id = ?1", source, "Ann\n\x1b[2J");
  EXPECT_EQ(engine.ok("duplicate_agent", json::write(Json{{"id", source}}))["name"], "Ann  [2J copy");

  const int64_t agents = engine.value<int64_t>("SELECT COUNT(*) FROM agents");
  EXPECT_EQ(engine.error("duplicate_agent", R"({"id":"nobody"})"), "agent not found");
  EXPECT_EQ(engine.error("duplicate_agent", json::write(Json{{"id", source}, {"memories", 1}})),
            "invalid args `memories` for command `duplicate_agent`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM agents"), agents);
}

TEST_F(DuplicateAgent, ACopyWhoseSettingsCannotBeCopiedIsStillShown) {
  // A trigger makes the copying step fail after the creation.
  engine.exec("CREATE TRIGGER no_copies BEFORE UPDATE OF title ON agents WHEN NEW.name LIKE '% copy' "
              "BEGIN SELECT RAISE(ABORT, 'copy refused'); END");
  engine.clear_events();
  EXPECT_EQ(engine.error("duplicate_agent", json::write(Json{{"id", source}, {"memories", true}})), "copy refused");
  auto id = engine.scalar("SELECT id FROM agents WHERE name = 'Ann copy'");
  EXPECT_EQ(engine.value<int64_t>("SELECT COUNT(*) FROM memories WHERE agent_id = ?1", id), 0);
  auto announced = engine.events("agent://agent");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["id"], id);
  EXPECT_TRUE(announced[0]["title"].is_null());
}

}  // namespace
}  // namespace pellakin::agent
