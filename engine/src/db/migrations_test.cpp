#include "engine/src/db/migrations.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/line_split.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::db {
namespace {

using pellakin::testing::scalar;
using pellakin::testing::scalar_at;
using pellakin::testing::write_fixture;

// A file left at `version` by an earlier engine, the rows it held, and what opening it must
// have made of them.
struct Rewrite {
  const char* name;
  int version;
  const char* rows;
  std::vector<std::pair<const char*, const char*>> expect;  // query, first value as text
};

const char* const AGENT_X =
    "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
    "VALUES ('x', 'X', 'claude', '/w', 0, 'idle', 1);";

std::vector<Rewrite> rewrites() {
  return {
      {"access from full_access", 1,
       "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) VALUES "
       "('a', 'A', 'claude', '/w', 1, 'idle', 1), ('b', 'B', 'claude', '/w', 0, 'idle', 2);",
       {{"SELECT group_concat(id || '=' || access) FROM (SELECT * FROM agents ORDER BY id)", "a=full,b=edit"}}},
      {"positions, windows and task links", 4,
       "INSERT INTO agents (id, name, provider, model, workspace, full_access, status, created_at) VALUES "
       "('z', 'Z', 'claude', 'opus-1M', '/w', 0, 'idle', 100), ('y', 'Y', 'codex', 'gpt-1m', '/w', 0, 'idle', 100), "
       "('x', 'X', 'claude', 'sonnet', '/w', 0, 'idle', 50);"
       "INSERT INTO messages (id, agent_id, role, content, created_at) VALUES "
       "(1, 'x', 'user', 'fix it', 10), (2, 'x', 'user', 'fix it', 20), (3, 'x', 'assistant', 'fix it', 21), "
       "(4, 'x', 'user', 'later', 100), (5, 'z', 'user', 'fix it', 5);"
       "INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES "
       "(11, 'x', 'fix it', 'queued', 30), (12, 'x', 'fix it', 'queued', 40), (13, 'x', 'later', 'queued', 50), "
       "(14, 'x', 'fix it', 'done', 60), (15, 'x', 'fix it', 'queued', 15);",
       {{"SELECT group_concat(id || ':' || position || ':' || context_window || ':' || avatar_seed) "
         "FROM (SELECT * FROM agents ORDER BY position)",
         "x:0:200000:x,z:1:1000000:z,y:2:0:y"},
        {"SELECT group_concat(id || '=' || IFNULL(task_id, '-')) FROM (SELECT * FROM messages ORDER BY id)",
         "1=15,2=12,3=-,4=-,5=-"},
        {"SELECT group_concat(queue_order) FROM (SELECT * FROM tasks ORDER BY id)", "11,12,13,14,15"}}},
      {"interval routines", 5,
       "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
       "VALUES ('x', 'X', 'claude', '/w', 0, 'idle', 1);"
       "INSERT INTO routines (id, agent_id, prompt, every_minutes, enabled, next_run_at) VALUES (1, 'x', 'p', 15, 1, 0);",
       {{"SELECT schedule_json || ' ' || limit_policy || ' ' || missed_policy || ' ' || quiet FROM routines",
         R"({"kind":"interval","everyMinutes":15} skip run-once 0)"}}},
      {"approval rules rebuilt with a kind", 14,
       "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
       "VALUES ('x', 'X', 'claude', '/w', 0, 'idle', 1);"
       "INSERT INTO approval_rules (id, agent_id, tool, created_at) VALUES (7, 'x', 'ls', 1), (9, 'x', 'rm', 2);",
       {{"SELECT group_concat(id || ':' || tool || ':' || kind || ';') FROM (SELECT * FROM approval_rules ORDER BY id)",
         "7:ls:;,9:rm:;"},
        {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'approval_rules_new'", "0"},
        {"SELECT seq FROM sqlite_sequence WHERE name = 'approval_rules'", "9"}}},
      {"backup model lists", 16,
       "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, backup_models) VALUES "
       "('a', 'A', 'claude', '/w', 0, 'idle', 1, '[]'), ('b', 'B', 'claude', '/w', 0, 'idle', 1, 'nope'), "
       "('c', 'C', 'codex', '/w', 0, 'idle', 1, '[\"m1\",\"m2\"]'), "
       "('d', 'D', 'claude', '/w', 0, 'idle', 1, '\"m1\"');",
       {{"SELECT group_concat(backup_models, ' | ') FROM (SELECT * FROM agents ORDER BY id)",
         R"(null | null | {"automatic":true,"order":[{"provider":"codex","model":"m1"},)"
         R"({"provider":"codex","model":"m2"}]} | null)"}}},
      {"computer mode ask becomes smart", 26,
       "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, computer_json) VALUES "
       "('a', 'A', 'claude', '/w', 0, 'idle', 1, '{\"mode\":\"ask\",\"x\":1}'), "
       "('b', 'B', 'claude', '/w', 0, 'idle', 1, 'not json'), "
       "('c', 'C', 'claude', '/w', 0, 'idle', 1, '{\"mode\":\"auto\"}');",
       {{"SELECT group_concat(computer_json, ' | ') FROM (SELECT * FROM agents ORDER BY id)",
         R"({"mode":"smart","x":1} | not json | {"mode":"auto"})"}}},
      {"cache lifetime for existing agents", 29, AGENT_X,
       {{"SELECT value FROM settings WHERE key = 'cacheTtl'", "1h"}}},
      {"coding and saver options", 31,
       "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, coding_json, savers_json) "
       "VALUES ('a', 'A', 'claude', '/w', 0, 'idle', 1, '{}', '{}'), "
       "('b', 'B', 'claude', '/w', 0, 'idle', 1, 'oops', 'oops'), "
       "('c', 'C', 'claude', '/w', 0, 'idle', 1, "
       "'{\"parallelRuns\":1,\"shellAccess\":\"allow-listed\",\"autoCompactAt\":0.5}', '[]'), "
       "('d', 'D', 'claude', '/w', 0, 'idle', 1, '{\"parallelRuns\":2,\"autoCompactAt\":null}', '{}');",
       {{"SELECT coding_json FROM agents WHERE id = 'a'",
         R"({"isolateClaudeSettings":true,"leanTools":true,"repoMap":true,"warmProcess":true,)"
         R"("shellAccess":"auto","parallelRuns":3,"autoCompactAt":0.7})"},
        {"SELECT coding_json || ' ' || savers_json FROM agents WHERE id = 'b'", "oops oops"},
        {"SELECT coding_json FROM agents WHERE id = 'c'",
         R"({"parallelRuns":3,"shellAccess":"auto","autoCompactAt":0.5,)"
         R"("isolateClaudeSettings":true,"leanTools":true,"repoMap":true,"warmProcess":true})"},
        {"SELECT coding_json FROM agents WHERE id = 'd'",
         R"({"parallelRuns":2,"autoCompactAt":0.7,"isolateClaudeSettings":true,"leanTools":true,)"
         R"("repoMap":true,"warmProcess":true,"shellAccess":"auto"})"},
        // Migration 44 later takes the two hook options out again.
        {"SELECT group_concat(savers_json, ' | ') FROM (SELECT * FROM agents ORDER BY id)",
         R"({"cheapSubagents":true} | oops | [] | {"cheapSubagents":true})"}}},
      {"automatic routing for coding agents", 32,
       "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, coding_json, savers_json) "
       "VALUES ('a', 'A', 'claude', '/w', 0, 'idle', 1, '{\"enabled\":true}', '{}'), "
       "('b', 'B', 'claude', '/w', 0, 'idle', 1, '{\"enabled\":true}', '{}'), "
       "('c', 'C', 'claude', '/w', 0, 'idle', 1, '{\"enabled\":true}', '{\"route\":\"off\"}'), "
       "('d', 'D', 'claude', '/w', 0, 'idle', 1, '{\"enabled\":false}', '{}'), "
       "('e', 'E', 'claude', '/w', 0, 'idle', 1, '{\"enabled\":true}', '{\"route\":\"fast\"}');"
       "INSERT INTO route_log (ts, agent_id, thread_key, source, reason) VALUES (1, 'b', 0, 'rule', 'r');",
       {{"SELECT group_concat(id || '=' || savers_json, ' ') FROM (SELECT * FROM agents ORDER BY id)",
         R"(a={"route":"auto"} b={} c={"route":"auto"} d={} e={"route":"fast"})"}}},
      {"routine history and automation agents", 34,
       "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
       "VALUES ('x', 'X', 'claude', '/w', 0, 'idle', 1);"
       "INSERT INTO routines (id, agent_id, prompt, every_minutes, enabled, next_run_at) VALUES (1, 'x', 'p', 5, 1, 0);"
       "INSERT INTO tasks (id, agent_id, prompt, status, created_at, routine_id) VALUES "
       "(1, 'x', 'p', 'done', 100, 1), (2, 'x', 'p', 'done', 150, 99), (3, 'x', 'p', 'done', 170, NULL), "
       "(4, 'x', 'p', 'queued', 200, 1);"
       "INSERT INTO settings (key, value) VALUES ('automationEnabled', 'true');",
       {{"SELECT group_concat(routine_id || ':' || task_id || ':' || source || ':' || at || ':' || "
         "IFNULL(outcome, '-')) FROM (SELECT * FROM routine_runs ORDER BY id)",
         "1:1:schedule:100:-,1:4:schedule:200:-"},
        {"SELECT value FROM settings WHERE key = 'automationAgents'", R"(["x"])"}}},
      {"hook counters and terse savers", 44,
       "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, savers_json) VALUES "
       "('a', 'A', 'claude', '/w', 0, 'idle', 1, '{\"hookDedupe\":true,\"hookCap\":false,\"brevity\":\"terse\",\"x\":1}');"
       "INSERT INTO tasks (id, agent_id, prompt, status, created_at, hook_chars_in) VALUES (1, 'a', 'p', 'done', 1, 9);"
       "INSERT INTO saver_state (agent_id, thread_key, level, sent_count) VALUES ('a', 0, 'terse', 1), "
       "('a', 1, 'brief', 2);",
       {{"SELECT savers_json FROM agents", R"({"brevity":"brief","x":1})"},
        {"SELECT group_concat(thread_key || level) FROM saver_state", "1brief"},
        {"SELECT COUNT(*) FROM pragma_table_info('tasks') WHERE name LIKE 'hook%'", "0"},
        {"SELECT COUNT(*) FROM tasks", "1"}}},
      {"telemetry switch", 46, "INSERT INTO settings (key, value) VALUES ('telemetryOff', 'true');",
       {{"SELECT value FROM settings WHERE key = 'telemetryOff'", "false"}}},
      {"a turn's git folders kept by an earlier engine", 57,
       "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
       "VALUES ('x', 'X', 'claude', '/w', 0, 'idle', 1);"
       "INSERT INTO tasks (id, agent_id, prompt, status, created_at, git_folders_at_start) VALUES "
       "(1, 'x', 'p', 'running', 1, CAST('2:/w' AS BLOB)), (2, 'x', 'p', 'done', 1, NULL);",
       {{"SELECT group_concat(id || '=' || IFNULL(git_folders_outer_only, '-')) FROM (SELECT * FROM tasks ORDER BY id)",
         "1=1,2=-"}}},
  };
}

TEST(Migrations, OlderFilesComeOutWithTheirRowsRewritten) {
  for (const Rewrite& r : rewrites()) {
    SCOPED_TRACE(r.name);
    pellakin::testing::TempDir dir;
    const auto path = dir / "pellakin.sqlite3";
    write_fixture(path, r.version, r.rows);
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), std::to_string(SCHEMA_VERSION));
    EXPECT_EQ(scalar(*db, "PRAGMA foreign_key_check"), "<none>");
    for (const auto& [query, expected] : r.expect) EXPECT_EQ(scalar(*db, query), expected) << query;
    EXPECT_EQ(scalar_at(dir / fmt::format("pellakin.sqlite3.bak-v{}", r.version), "PRAGMA user_version"),
              std::to_string(r.version));
  }
}

TEST(Migrations, ExistingSettingsRowsAreNotOverwritten) {
  pellakin::testing::TempDir dir;
  const auto path = dir / "pellakin.sqlite3";
  write_fixture(path, 29,
                std::string(AGENT_X) +
                    "INSERT INTO settings (key, value) VALUES ('cacheTtl', '5m'), ('automationEnabled', 'true'), "
                    "('automationAgents', '[]'), ('telemetryOff', 'false');");
  auto db = open_database(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(scalar(*db, "SELECT group_concat(key || '=' || value) FROM (SELECT * FROM settings ORDER BY key)"),
            "appVersion=0.1.0,automationAgents=[],automationEnabled=true,cacheTtl=5m,telemetryOff=false");
}

// Files of every earlier version are migrated by replaying the scripts, so a script that has
// shipped never changes: each one's SHA-256 is recorded beside the tests, and a new script adds
// its line. PELLAKIN_WRITE_GOLDEN=1 writes the record from the code (review the diff!).
TEST(Migrations, ShippedScriptsStayAsTheyShipped) {
  const std::filesystem::path record = std::filesystem::path(PELLAKIN_DB_TESTDATA) / "script_digests.txt";
  std::vector<std::string> now;
  for (std::size_t i = 0; i < MIGRATIONS.size(); ++i)
    now.push_back(fmt::format("{} {}", i, crypto::sha256_hex(MIGRATIONS[i])));
  if (std::getenv("PELLAKIN_WRITE_GOLDEN")) {
    std::ofstream out(record, std::ios::binary);
    for (const auto& line : now) out << line << '\n';
    return;
  }
  const std::string text = pellakin::testing::read_file(record);
  std::vector<std::string> recorded;
  for (std::string_view line : text::split_lines(text)) recorded.emplace_back(line);
  ASSERT_LE(recorded.size(), now.size()) << "a recorded script is gone";
  for (std::size_t i = 0; i < recorded.size(); ++i)
    EXPECT_EQ(now[i], recorded[i]) << "script " << i << " changed after it shipped: append a new script instead";
  EXPECT_EQ(now.size(), recorded.size()) << "a new script adds its line to " << record;
}

TEST(Migrations, RunsStopAtTheFailingScriptAndRollItBack) {
  pellakin::testing::TempDir dir;
  auto db = sqlite::Database::open(dir / "t.sqlite3");
  ASSERT_TRUE(db);
  ASSERT_TRUE(run_migrations(*db, 0, 3));
  ASSERT_TRUE(db->exec("CREATE TABLE sections (id INTEGER)"));  // migration 4 creates it
  auto r = run_migrations(*db, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "table sections already exists");
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), "4");
  // Migration 4 began by adding agent columns; none of them survived the rollback.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM pragma_table_info('agents') WHERE name = 'title'"), "0");
}

}  // namespace
}  // namespace pellakin::db
