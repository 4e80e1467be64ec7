#include "engine/src/db/open.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/src/db/fresh_schema.hpp"
#include "engine/src/db/migrations.hpp"

namespace pellakin::db {
namespace {

namespace stdfs = std::filesystem;
using pellakin::testing::scalar;
using pellakin::testing::scalar_at;
using pellakin::testing::write_fixture;
using pellakin::testing::names_in;
using pellakin::testing::read_file;
using pellakin::testing::TempDir;

int mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The schema's statements in the order the file keeps them.
std::string schema_of(sqlite::Database& db) {
  auto st = db.prepare("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
  EXPECT_TRUE(st);
  std::string out;
  while (st && *st->step()) out += st->text(0) + ";\n";
  return out;
}

TEST(OpenDatabase, CreatesAFreshFileAtTheCurrentSchema) {
  TempDir dir;
  const stdfs::path path = dir / "pellakin.sqlite3";
  dir.write("pellakin.sqlite3", "", 0644);  // an empty file another program left readable

  auto db = open_database(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), std::to_string(SCHEMA_VERSION));
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*db, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(scalar(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(*db, "PRAGMA busy_timeout"), "5000");
  // The version row is the only one: a fresh file gets neither cacheTtl nor automationAgents.
  EXPECT_EQ(scalar(*db, "SELECT group_concat(key || '=' || value) FROM settings"), "appVersion=0.1.0");
  {
    // The copied image is the schema the chain of scripts leaves on a file that was empty (that
    // no shipped script changes is Migrations.ShippedScriptsStayAsTheyShipped's).
    TempDir other;
    write_fixture(other / "replayed.sqlite3", SCHEMA_VERSION);
    auto replayed = sqlite::Database::open(other / "replayed.sqlite3");
    ASSERT_TRUE(replayed);
    EXPECT_EQ(schema_of(*db), schema_of(*replayed));
  }

  EXPECT_THAT(names_in(dir.path()),
              ::testing::ElementsAre("pellakin.sqlite3", "pellakin.sqlite3-shm", "pellakin.sqlite3-wal"));
  for (const char* name : {"pellakin.sqlite3", "pellakin.sqlite3-shm", "pellakin.sqlite3-wal"}) {
    EXPECT_EQ(mode_of(dir / name), 0600) << name;
  }
}

// Every table with its row count, the sequence counters' values too.
std::string rows_of(sqlite::Database& db) {
  std::string out;
  auto tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_TRUE(tables);
  while (tables && *tables->step()) {
    std::string name = tables->text(0);
    out += name + " " + scalar(db, "SELECT COUNT(*) FROM \"" + name + "\"") + "\n";
  }
  return out + scalar(db, "SELECT group_concat(name || '=' || seq) FROM sqlite_sequence");
}

TEST(OpenDatabase, AFreshFileHoldsWhatTheSchemaScriptMakes) {
  TempDir dir;
  {
    auto db = open_database(dir / "pellakin.sqlite3");
    ASSERT_TRUE(db) << db.error().message;
    auto script = sqlite::Database::open_memory();
    ASSERT_TRUE(script);
    ASSERT_TRUE(script->exec(FRESH_SCHEMA));
    ASSERT_TRUE(script->exec("INSERT INTO settings (key, value) VALUES ('appVersion', '0.1.0')"));
    EXPECT_EQ(schema_of(*db), schema_of(*script));
    EXPECT_EQ(rows_of(*db), rows_of(*script));
    ASSERT_TRUE(db->exec("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                         "VALUES ('a', 'A', 'claude', '/w', 0, 'idle', 1)"));
  }
  // Written and reopened, it is an ordinary current file.
  auto again = open_database(dir / "pellakin.sqlite3");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(scalar(*again, "SELECT id FROM agents"), "a");
  EXPECT_EQ(scalar(*again, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(*again, "PRAGMA journal_mode"), "wal");
}

// Openers that all find the new file empty: one makes it, the others open what it made, and no
// one's first write is lost to a later copy of the fresh image.
TEST(OpenDatabase, OpenersOfOneNewFileAtOnceKeepEachOthersWrites) {
  TempDir dir;
  constexpr int openers = 6;
  std::vector<std::string> errors(openers);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < openers; ++i) {
      threads.emplace_back([&, i] {
        auto db = open_database(dir / "pellakin.sqlite3");
        if (!db) {
          errors[i] = db.error().message;
          return;
        }
        auto added = db->execute("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                                 "VALUES (?1, ?1, 'claude', '/w', 0, 'idle', 1)",
                                 std::to_string(i));
        if (!added) errors[i] = added.error().message;
      });
    }
  }
  for (int i = 0; i < openers; ++i) EXPECT_EQ(errors[i], "") << i;
  EXPECT_EQ(scalar_at(dir / "pellakin.sqlite3", "SELECT group_concat(id, '') FROM (SELECT id FROM agents ORDER BY id)"),
            "012345");
}

TEST(OpenDatabase, CreatesAMissingFileWithOwnerOnlyMode) {
  TempDir dir;
  auto db = open_database(dir / "new.sqlite3");
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(mode_of(dir / "new.sqlite3"), 0600);
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), std::to_string(SCHEMA_VERSION));
}

TEST(OpenDatabase, CurrentFileIsNeitherBackedUpNorMigratedButGetsItsVersion) {
  TempDir dir;
  const stdfs::path path = dir / "pellakin.sqlite3";
  write_fixture(path, SCHEMA_VERSION, "INSERT INTO settings (key, value) VALUES ('trace', 'true')");
  auto db = open_database(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(scalar(*db, "SELECT value FROM settings WHERE key = 'appVersion'"), "0.1.0");
  EXPECT_EQ(scalar(*db, "SELECT value FROM settings WHERE key = 'trace'"), "true");
  for (const auto& name : names_in(dir.path())) EXPECT_EQ(name.find(".bak-"), std::string::npos) << name;
}

TEST(OpenDatabase, RefusesNewerOrUnreadableSchemaVersionsAndLeavesTheFileAlone) {
  struct Case {
    int version;
    std::string message;
  };
  const Case cases[] = {
      {SCHEMA_VERSION + 1,
       fmt::format("This data was saved by a newer version of Pellakin (database version {}, this app knows up to {}). "
                   "Update Pellakin to open it.",
                   SCHEMA_VERSION + 1, SCHEMA_VERSION)},
      {-1, "The database version -1 is not a valid version."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const stdfs::path path = dir / "pellakin.sqlite3";
    write_fixture(path, SCHEMA_VERSION,
                  fmt::format("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                              "VALUES ('a', 'A', 'claude', '/w', 0, 'idle', 1); PRAGMA user_version = {};",
                              c.version));
    const std::string before = read_file(path);

    auto db = open_database(path);
    ASSERT_FALSE(db) << c.version;
    EXPECT_EQ(db.error().message, c.message);
    EXPECT_EQ(read_file(path), before) << c.version;
    EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("pellakin.sqlite3"));
  }
  TempDir dir;
  write_fixture(dir / "pellakin.sqlite3", SCHEMA_VERSION, fmt::format("PRAGMA user_version = {}", SCHEMA_VERSION + 1));
  EXPECT_EQ(open_database(dir / "pellakin.sqlite3").error().code, 14);

  // No SQLite file at all (a damaged header, another program's file): named, its bytes kept.
  TempDir junk;
  const std::string bytes = "PK\x03\x04 not a database " + std::string(4096, 'x');
  const stdfs::path path = junk.write("pellakin.sqlite3", bytes);
  auto refused = open_database(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            path.string() + " is not a database this app can read (file is not a database). Nothing in it was changed: "
                            "move it away to start with an empty one, or put a backup in its place.");
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_THAT(names_in(junk.path()), ::testing::ElementsAre("pellakin.sqlite3"));
}

TEST(OpenDatabase, ChecksTheStoredAppVersion) {
  struct Case {
    int version;
    const char* stored;
    bool refused;
    const char* after;  // the row after a successful open
  };
  const Case cases[] = {
      {52, "0.2.0", true, nullptr},
      {52, "1.0.0", true, nullptr},
      {12, "0.1.1", true, nullptr},  // refused before any backup is taken
      {52, "0.1.0", false, "0.1.0"},
      {52, "0.0.9", false, "0.1.0"},
      {52, "0.1.0-rc.1", false, "0.1.0-rc.1"},
      {52, " 0.1.0 ", false, " 0.1.0 "},
      {52, "none at all", false, "0.1.0"},
      {52, "1.2", false, "0.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    const stdfs::path path = dir / "pellakin.sqlite3";
    write_fixture(path, c.version,
                  fmt::format("INSERT INTO settings (key, value) VALUES ('appVersion', '{}')", c.stored));
    const std::string before = read_file(path);
    auto db = open_database(path);
    if (c.refused) {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().message,
                fmt::format("This data was last opened by Pellakin {}, newer than this app (0.1.0). Update "
                            "Pellakin to open it; this version will not change it.",
                            c.stored));
      EXPECT_EQ(db.error().code, 14);
      EXPECT_EQ(read_file(path), before);
      EXPECT_THAT(names_in(dir.path()), ::testing::ElementsAre("pellakin.sqlite3"));
    } else {
      ASSERT_TRUE(db) << db.error().message;
      EXPECT_EQ(scalar(*db, "SELECT value FROM settings WHERE key = 'appVersion'"), c.after);
    }
  }
}

TEST(OpenDatabase, BacksUpAnOlderFileBeforeMigratingIt) {
  TempDir dir;
  const stdfs::path path = dir / "pellakin.sqlite3";
  write_fixture(path, 12,
                "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                "VALUES ('a1', 'A', 'claude', '/w', 1, 'idle', 5)");
  auto db = open_database(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), std::to_string(SCHEMA_VERSION));

  const stdfs::path backup = dir / "pellakin.sqlite3.bak-v12";
  EXPECT_EQ(mode_of(backup), 0600);
  EXPECT_EQ(scalar_at(backup, "PRAGMA user_version"), "12");
  EXPECT_EQ(scalar_at(backup, "SELECT id || ':' || full_access FROM agents"), "a1:1");
  EXPECT_FALSE(stdfs::exists(dir / "pellakin.sqlite3.bak-v12.partial"));
}

TEST(OpenDatabase, BackupNeverReplacesWhatIsAlreadyThere) {
  TempDir dir;
  const stdfs::path path = dir / "pellakin.sqlite3";
  write_fixture(path, 12);
  set_test_clock_ms(1700000000123);
  dir.write("pellakin.sqlite3.bak-v12", "keep me");
  // A dangling link takes its name too; a left-over partial copy is simply replaced.
  stdfs::create_symlink(dir / "nowhere", dir / "pellakin.sqlite3.bak-v12-1700000000123-1");
  dir.write("pellakin.sqlite3.bak-v12-1700000000123-2.partial", "half a copy");

  auto db = open_database(path);
  set_test_clock_ms(0);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(read_file(dir / "pellakin.sqlite3.bak-v12"), "keep me");
  EXPECT_TRUE(stdfs::is_symlink(dir / "pellakin.sqlite3.bak-v12-1700000000123-1"));
  EXPECT_EQ(scalar_at(dir / "pellakin.sqlite3.bak-v12-1700000000123-2", "PRAGMA user_version"), "12");
  EXPECT_FALSE(stdfs::exists(dir / "pellakin.sqlite3.bak-v12-1700000000123-2.partial"));
}

TEST(OpenDatabase, AFailedBackupStopsBeforeAnyMigration) {
  TempDir dir;
  const stdfs::path path = dir / "pellakin.sqlite3";
  write_fixture(path, 12);
  stdfs::create_directory(dir / "pellakin.sqlite3.bak-v12.partial");  // cannot be replaced by a file
  auto db = open_database(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message,
            "Could not back up the database before updating it, so it was left as it was: File exists");
  EXPECT_EQ(db.error().code, 14);
  EXPECT_EQ(scalar_at(path, "PRAGMA user_version"), "12");
  EXPECT_FALSE(stdfs::exists(dir / "pellakin.sqlite3.bak-v12"));
}

TEST(OpenDatabase, AFailingMigrationKeepsTheStepsBeforeIt) {
  TempDir dir;
  const stdfs::path path = dir / "pellakin.sqlite3";
  // Migration 30 adds messages.meta; a column of that name already there makes it fail.
  write_fixture(path, 12, "ALTER TABLE messages ADD COLUMN meta TEXT");
  auto db = open_database(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message, "duplicate column name: meta");
  EXPECT_EQ(scalar_at(path, "PRAGMA user_version"), "30");
  EXPECT_EQ(scalar_at(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'remote_devices'"), "1");
  EXPECT_EQ(scalar_at(dir / "pellakin.sqlite3.bak-v12", "PRAGMA user_version"), "12");

  // The next open resumes at the failed step after a fresh backup of version 30.
  auto again = open_database(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(stdfs::exists(dir / "pellakin.sqlite3.bak-v30"));
}

TEST(OpenDatabase, ParsesAppVersions) {
  using V = std::optional<AppVersion>;
  EXPECT_EQ(parse_app_version("0.1.0"), V(AppVersion{0, 1, 0}));
  EXPECT_EQ(parse_app_version("\t0.1.0-beta\n"), V(AppVersion{0, 1, 0}));
  EXPECT_EQ(parse_app_version("2.10.3+build.7"), V(AppVersion{2, 10, 3}));
  EXPECT_EQ(parse_app_version("18446744073709551615.0.0"), V(AppVersion{UINT64_MAX, 0, 0}));
  for (const char* bad : {"", "1.2", "1.2.3.4", "1..3", "v1.2.3", "1.2.x", "18446744073709551616.0.0", "-1.2.3"}) {
    EXPECT_EQ(parse_app_version(bad), std::nullopt) << bad;
  }
}

TEST(OpenDatabase, KeysAndDeleteRulesHoldOnTheOpenedConnection) {
  TempDir dir;
  auto opened = open_database(dir / "pellakin.sqlite3");
  ASSERT_TRUE(opened) << opened.error().message;
  sqlite::Database& db = *opened;
  ASSERT_TRUE(db.exec(R"sql(
    INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at)
      VALUES ('a', 'A', 'claude', '/w', 0, 'idle', 1), ('b', 'B', 'codex', '/w', 0, 'idle', 2);
    INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (1, 'a', 't', 'auto', 1, 1);
    INSERT INTO messages (id, agent_id, role, content, created_at, thread_id) VALUES (1, 'a', 'user', 'hi', 1, 1);
    INSERT INTO attachments (agent_id, message_id, name, mime, size, kind, created_at)
      VALUES ('a', 1, 'f', 'text/plain', 1, 'file', 1);
    INSERT INTO tasks (id, agent_id, prompt, status, created_at, thread_id) VALUES (1, 'a', 'p', 'done', 1, 1);
    INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (2, 'a', 'p', 'queued', 1);
    INSERT INTO task_extras (task_id) VALUES (2);
    INSERT INTO run_costs (task_id, agent_id, ts, kind, status) VALUES (2, 'a', 1, 'run', 'done');
    INSERT INTO approvals (agent_id, thread_id, kind, title, detail, created_at) VALUES ('a', 1, 'command', 't', 'd', 1);
    INSERT INTO channels (id, name, lead_agent_id, created_at, updated_at) VALUES (1, 'c', 'b', 1, 1);
    INSERT INTO channel_messages (id, channel_id, author, agent_id, content, created_at) VALUES (1, 1, 'b', 'b', 'x', 1);
    INSERT INTO channel_tasks (channel_id, agent_id, request_message_id, instruction, state, task_id,
                               root_message_id, created_at, updated_at) VALUES (1, 'a', 1, 'i', 'open', 2, 1, 1, 1);
  )sql"));
  // Row defaults of an agent inserted with only the creation columns.
  EXPECT_EQ(scalar(db, "SELECT access || context_window || backup_models || coding_json || engine_choice "
                       "FROM agents WHERE id = 'a'"),
            "edit200000[]{}{}");

  ASSERT_TRUE(db.exec("DELETE FROM threads WHERE id = 1"));
  EXPECT_EQ(scalar(db, "SELECT (SELECT COUNT(*) FROM messages) || (SELECT COUNT(*) FROM attachments) || "
                       "(SELECT COUNT(*) FROM approvals) || (SELECT group_concat(id) FROM tasks)"),
            "0002");
  ASSERT_TRUE(db.exec("DELETE FROM tasks WHERE id = 2"));
  EXPECT_EQ(scalar(db, "SELECT (SELECT COUNT(*) FROM task_extras) || ':' || "
                       "(SELECT IFNULL(task_id, 'null') FROM channel_tasks) || ':' || (SELECT COUNT(*) FROM run_costs)"),
            "0:null:1");
  ASSERT_TRUE(db.exec("DELETE FROM agents WHERE id = 'b'"));
  EXPECT_EQ(scalar(db, "SELECT IFNULL(lead_agent_id, 'null') || IFNULL((SELECT agent_id FROM channel_messages), "
                       "'null') FROM channels"),
            "nullnull");

  // Unique rules.
  ASSERT_TRUE(db.exec("INSERT INTO goals (agent_id, condition, mode, check_kind, status, max_turns, max_wall_ms, "
                      "stall_after, iteration_ms, created_at) VALUES ('a', 'c', 'single', 'verifier', 'stopped', "
                      "1, 1, 1, 1, 1), ('a', 'c', 'single', 'verifier', 'running', 1, 1, 1, 1, 1)"));
  auto second_live = db.exec("INSERT INTO goals (agent_id, thread_id, condition, mode, check_kind, status, max_turns, "
                             "max_wall_ms, stall_after, iteration_ms, created_at) VALUES ('a', 0, 'c', 'single', "
                             "'verifier', 'paused', 1, 1, 1, 1, 1)");
  EXPECT_FALSE(second_live);
  ASSERT_TRUE(db.exec("INSERT INTO mcp_servers (id, name, kind, created_at) VALUES ('m1', 'Files', 'stdio', 1)"));
  EXPECT_FALSE(db.exec("INSERT INTO mcp_servers (id, name, kind, created_at) VALUES ('m2', 'FILES', 'stdio', 1)"));
  ASSERT_TRUE(db.exec("INSERT INTO approval_rules (agent_id, tool, created_at, kind) VALUES ('a', 'ls', 1, '')"));
  EXPECT_TRUE(
      db.exec("INSERT INTO approval_rules (agent_id, tool, created_at, kind) VALUES ('a', 'ls', 1, 'command-prefix')"));
  EXPECT_FALSE(db.exec("INSERT INTO approval_rules (agent_id, tool, created_at, kind) VALUES ('a', 'ls', 2, '')"));
}

}  // namespace
}  // namespace pellakin::db
