#include "desktop/src/time/store/time_schema.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/time/store/db_copy.hpp"
#include "desktop/src/time/store/time_db_test_reads.hpp"

namespace pellakin::desktop::time {
namespace {

class TimeSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_time_db(dir / "time.db", TimeDbMode::writer);
    ASSERT_TRUE(opened) << opened.error().display();
    db = std::move(*opened);
    auto made = create_time_schema(db, 1'767'300'000'000, "/home/ada");
    ASSERT_TRUE(made) << made.error().display();
    ASSERT_TRUE(create_agent_usage_table(db));
  }
  int64_t count(const std::string& sql) { return db.db.query_value<int64_t>(sql).value().value_or(-1); }
  std::string text(const std::string& sql) { return db.db.query_value<std::string>(sql).value().value_or("(none)"); }
  // The SQLite error of one statement, empty when it ran.
  std::string refusal(const std::string& sql) {
    auto r = db.db.exec(sql);
    return r ? std::string() : r.error().message;
  }

  pellakin::testing::TempDir dir;
  TimeDb db;
};

TEST_F(TimeSchemaTest, ANewDatabaseHoldsTheTablesDefaultsAndSeeds) {
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE type = 'table'"), 21);
  EXPECT_EQ(count("SELECT count(*) FROM meta"), 11);
  EXPECT_EQ(count("SELECT count(*) FROM app"), 10);
  EXPECT_EQ(count("SELECT count(*) FROM project WHERE kind = 'pseudo'"), 2);
  EXPECT_EQ(text("SELECT value FROM project_alias"), "~/Library/Application Support/Claude/scratch-workspaces");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'scan_roots'"),
            R"(["\/home\/ada\/Projects","\/home\/ada\/Documents\/AI apps"])");
  EXPECT_EQ(count("SELECT json_array_length(value) FROM meta WHERE key = 'banking_hosts'"), 10);
  EXPECT_EQ(count("SELECT count(*) FROM json_each((SELECT value FROM meta WHERE key = 'banking_hosts')) "
                  "WHERE value GLOB '[*].?*'"),
            10);
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'created_ms'"), "1767300000000");
  EXPECT_EQ(text("SELECT capture_mode FROM app WHERE bundle_id = 'com.apple.Safari'"), "domain");
  // A second run of the step fails at its first table and changes nothing.
  EXPECT_FALSE(create_time_schema(db, 1, "/x"));
  EXPECT_EQ(count("SELECT count(*) FROM meta"), 11);
}

TEST_F(TimeSchemaTest, TheChecksRefuseWhatTheLayoutForbids) {
  ASSERT_EQ(refusal("INSERT INTO app_run(id, started_ms, last_beat_ms, version, toolchain) VALUES (1, 0, 0, 'v', 'cpp')"),
            "");
  const std::string window = "INSERT INTO window_event(run_id, start_ms, end_ms, tz_off_min, local_day, app_id) VALUES ";
  struct Refused {
    std::string sql;
    std::string error;
  };
  const Refused refused[] = {
      {window + "(1, 0, 10, 0, 20251231, 1)", "CHECK constraint failed: local_day BETWEEN 20260101 AND 29991231"},
      {window + "(1, 0, 3600001, 0, 20260101, 1)", "CHECK constraint failed: end_ms >= start_ms AND end_ms - start_ms <= 3600000"},
      {window + "(1, 10, 0, 0, 20260101, 1)", "CHECK constraint failed: end_ms >= start_ms AND end_ms - start_ms <= 3600000"},
      {"INSERT INTO presence(start_ms, end_ms, tz_off_min, local_day, state) VALUES (0, 90000001, 0, 1, 'idle')",
       "CHECK constraint failed: end_ms >= start_ms AND end_ms - start_ms <= 90000000"},
      {"INSERT INTO override(start_ms, end_ms, tz_off_min, local_day, kind, created_ms) VALUES (5, 5, 0, 1, 'manual', 0)",
       "CHECK constraint failed: end_ms > start_ms AND end_ms - start_ms <= 90000000"},
      {"INSERT INTO sys_event(at_ms, tz_off_min, kind, detail) VALUES (0, 0, 'launch', '{bad')",
       "CHECK constraint failed: detail IS NULL OR json_valid(detail)"},
      {"INSERT INTO project(key, name, default_hat, created_ms) VALUES ('k', 'n', 'nap', 0)",
       "CHECK constraint failed: default_hat IN ('build','sell','market','support','admin','ops','learn','meeting','personal')"},
  };
  for (const auto& r : refused) EXPECT_EQ(refusal(r.sql), r.error) << r.sql;
  EXPECT_EQ(refusal("INSERT INTO presence(start_ms, end_ms, tz_off_min, local_day, state) VALUES (0, 90000000, 0, 1, 'idle')"), "");
  EXPECT_EQ(refusal("INSERT INTO rule(lineage, origin, specificity, cond, set_hat, valid_from_ms) "
                    "VALUES (1, 'user', 1, '[1]', 'ops', 0)"),
            "");
  // A locked day takes no override.
  ASSERT_EQ(refusal("INSERT INTO day_lock VALUES (20260105, 0, 'billed')"), "");
  EXPECT_EQ(refusal("INSERT INTO override(start_ms, end_ms, tz_off_min, local_day, kind, created_ms) "
                    "VALUES (0, 5, 0, 20260105, 'manual', 0)"),
            "day is locked");
  // One live alias per kind and value; a retired one makes room.
  const std::string alias = "INSERT INTO project_alias(project_id, kind, value, origin, valid_from_ms, retired_ms) VALUES ";
  EXPECT_NE(refusal(alias + "(1, 'path', '~/Library/Application Support/Claude/scratch-workspaces', 'user', 0, NULL)"), "");
  ASSERT_EQ(refusal("UPDATE project_alias SET retired_ms = valid_from_ms + 1"), "");
  EXPECT_EQ(refusal(alias + "(1, 'path', '~/Library/Application Support/Claude/scratch-workspaces', 'user', 0, NULL)"), "");
  // A title too long for its table is skipped by OR IGNORE.
  EXPECT_EQ(refusal("INSERT OR IGNORE INTO str_title(h, text) VALUES (zeroblob(16), '" + std::string(257, 't') + "')"), "");
  EXPECT_EQ(count("SELECT count(*) FROM str_title"), 0);
}

TEST_F(TimeSchemaTest, ACopyIsRenamedIntoPlaceWithPrivateModes) {
  const auto folder = dir / "nested" / "backups";
  auto first = vacuum_copy(db, folder, "daily-20260105");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(file_mode_bits(folder), 0700);
  EXPECT_EQ(file_mode_bits(folder / "daily-20260105.db"), 0600);
  // A leftover temporary file and an existing copy are replaced.
  {
    std::FILE* f = std::fopen((folder / ".daily-20260105.tmp.db").c_str(), "w");
    std::fputs("junk", f);
    std::fclose(f);
  }
  ASSERT_TRUE(db.db.exec("INSERT INTO business(name, created_ms) VALUES ('acme', 0)"));
  auto again = vacuum_copy(db, folder, "daily-20260105");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(std::filesystem::exists(folder / ".daily-20260105.tmp.db"));
  auto copy = open_time_db(folder / "daily-20260105.db", TimeDbMode::read_only);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->db.query_value<int64_t>("SELECT count(*) FROM business").value(), 1);
  auto bad = vacuum_copy(db, folder, std::string("bad\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "non-UTF-8 path");
}

}  // namespace
}  // namespace pellakin::desktop::time
