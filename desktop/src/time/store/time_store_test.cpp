#include "desktop/src/time/store/time_store.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/time/store/time_db_test_reads.hpp"
#include "desktop/src/time/store/title_hash.hpp"

namespace pellakin::desktop::time {
namespace {

constexpr int64_t kStoreHourMs = 3'600'000;

int64_t store_utc_ms(int y, int mo, int d, int h = 0, int mi = 0) {
  return time::days_from_civil(y, mo, d) * 86'400'000 + h * kStoreHourMs + mi * 60'000;
}

class TimeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock->set_zone(time::ZoneSetting::fixed(60));
    clock->set_wall_source([this] { return now.load(); });
  }
  std::unique_ptr<TimeStore> open() {
    auto store = open_time_store({dir.path(), "/home/ada", "1.2.3", clock});
    EXPECT_TRUE(store) << store.error().display();
    return store ? std::move(*store) : nullptr;
  }
  // A reader beside the tracker, as the time pages have.
  sqlite::Database reader() {
    auto db = sqlite::Database::open(dir / "time.db");
    EXPECT_TRUE(db);
    (void)db->set_busy_timeout(5000);
    return std::move(*db);
  }
  std::string rows(const std::string& sql) { return time::time_db_rows(dir / "time.db", sql); }
  static WindowSpan window(uint64_t key, int64_t start, int64_t end, bool open, std::string title = "abc") {
    return {{"com.example.editor", "Editor", std::move(title), std::nullopt, "example.com", "/docs"}, key, start, end, open};
  }

  pellakin::testing::TempDir dir;
  std::atomic<int64_t> now{store_utc_ms(2026, 3, 2, 9)};
  std::shared_ptr<time::SystemClock> clock = std::make_shared<time::SystemClock>();
};

TEST_F(TimeStoreTest, OpeningMigratesOnceAndEveryOpenRegistersARun) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(read_user_version(store->connection), 1);
    close_time_store(std::move(store));
  }
  EXPECT_EQ(rows("SELECT id, txn_count, exempt_tx, flushes, clean_exit, version, toolchain FROM app_run"),
            "1|3|2|1|1|1.2.3|cpp");
  EXPECT_EQ(rows("SELECT kind, ifnull(run_id, 'NULL'), tz_off_min, ifnull(detail, '') FROM sys_event ORDER BY id"),
            "migration|NULL|0|{\"to\":1}\nlaunch|1|60|\nquit|1|60|");
  EXPECT_EQ(time::file_mode_bits(dir / "time.db"), 0600);
  EXPECT_EQ(time::file_mode_bits(dir.path()), 0700);
  now += 1'000;
  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_EQ(rows("SELECT txn_count, exempt_tx FROM app_run WHERE id = 2"), "1|1");
  EXPECT_FALSE(std::filesystem::exists(dir / "backups"));  // nothing to migrate, no copy
}

TEST_F(TimeStoreTest, AnUnfinishedRunIsEndedAndItsGapFilledPerLocalDay) {
  now = store_utc_ms(2026, 3, 2, 22, 30);  // 23:30 local at UTC+1
  {
    auto store = open();
    ASSERT_TRUE(store);
    stage_pending_rows(store->staged, {PresenceSpan{"active", std::nullopt, 1, now, now, true}});
    ASSERT_TRUE(write_window_samples(*store, false));
    // The process dies here: the store is never closed.
  }
  now = store_utc_ms(2026, 3, 3, 4);  // 05:00 local the next morning
  auto store = open();
  ASSERT_TRUE(store);
  const std::string beat = std::to_string(store_utc_ms(2026, 3, 2, 22, 30));
  EXPECT_EQ(rows("SELECT clean_exit, ended_ms FROM app_run WHERE id = 1"), "0|" + beat);
  EXPECT_EQ(rows("SELECT run_id, flags FROM presence WHERE run_id = 1"), "1|0");
  EXPECT_EQ(rows("SELECT start_ms, end_ms, local_day, tz_off_min, state, cause FROM presence WHERE run_id IS NULL ORDER BY start_ms"),
            beat + "|" + std::to_string(store_utc_ms(2026, 3, 3, 3)) + "|20260302|60|nodata|crash\n" +
                std::to_string(store_utc_ms(2026, 3, 3, 3)) + "|" + std::to_string(store_utc_ms(2026, 3, 3, 4)) +
                "|20260303|60|nodata|crash");
  EXPECT_EQ(rows("SELECT run_id, detail FROM sys_event WHERE kind = 'crash_recovered'"),
            "1|{\"last_beat_ms\":" + beat + "}");
}

TEST_F(TimeStoreTest, ANewerOrForeignDatabaseIsRefusedAndAnOldOneCopiedFirst) {
  {
    auto db = reader();
    ASSERT_TRUE(db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO meta VALUES ('k', 'v')"));
  }
  auto refused = open_time_store({dir.path(), "/home/ada", "1", clock});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "SQLite: table meta already exists");
  const auto copy = dir / "backups" / ("pre-v1-" + std::to_string(now.load()) + ".db");
  EXPECT_EQ(time::file_mode_bits(copy), 0600);
  EXPECT_EQ(time::file_mode_bits(dir / "backups"), 0700);
  EXPECT_EQ(rows("SELECT group_concat(name) FROM sqlite_schema"), "meta,sqlite_autoindex_meta_1");
  EXPECT_EQ(rows("PRAGMA user_version"), "0");

  ASSERT_TRUE(reader().exec("PRAGMA user_version = 2"));
  auto newer = open_time_store({dir.path(), "/home/ada", "1", clock});
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().display(), "database schema v2 is newer than this build (v1); refusing to misread it");
}

TEST_F(TimeStoreTest, OpenSpansAreWrittenOnceThenExtendedInPlace) {
  auto store = open();
  ASSERT_TRUE(store);
  const int64_t t = now;
  const struct {
    int64_t end;
    bool open;
  } versions[] = {{t + 10'000, true}, {t + 20'000, true}, {t + 2 * kStoreHourMs, false}};
  for (const auto& v : versions) {
    stage_pending_rows(store->staged, {window(1, t, v.end, v.open), window(2, t, t - 5, false, "")});
    ASSERT_TRUE(write_window_samples(*store, false));
  }
  // One row for key 1 (its end held to one hour), a new row for each closed key-2 version.
  EXPECT_EQ(rows("SELECT end_ms - start_ms, flags, title_id IS NULL, url_id IS NULL FROM window_event ORDER BY id"),
            "3600000|0|0|0\n0|0|1|0\n0|0|1|0\n0|0|1|0");
  EXPECT_TRUE(store->staged.window_rows.empty());
  EXPECT_EQ(rows("SELECT hex(h), text FROM str_title"), "4B57410519A21FE70D11175242A54A32|abc");
  EXPECT_EQ(rows("SELECT host, path, path1 FROM str_url"), "example.com|/docs|/docs");
  EXPECT_EQ(rows("SELECT count(*) FROM app WHERE bundle_id = 'com.example.editor'"), "1");
  EXPECT_EQ(store->app_ids.count("com.example.editor"), 1u);
  // A flush with nothing staged still beats.
  now += 5'000;
  ASSERT_TRUE(write_window_samples(*store, false));
  EXPECT_EQ(rows("SELECT txn_count, flushes, last_beat_ms FROM app_run"), "6|4|" + std::to_string(now.load()));
}

TEST_F(TimeStoreTest, AnUnrecordableSpanIsDroppedAndTheRestWritten) {
  auto store = open();
  ASSERT_TRUE(store);
  const int64_t in_2025 = store_utc_ms(2025, 6, 1, 12);
  stage_pending_rows(store->staged, {window(1, in_2025, in_2025 + 1'000, false),
                                     window(2, now, now + 1'000, false),
                                     PresenceSpan{"active", std::nullopt, 3, now, now + 1'000, false}});
  record_sys_event(store->staged, "pause", now);
  auto written = write_window_samples(*store, false);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->windows, 1u);
  EXPECT_EQ(rows("SELECT local_day FROM window_event"), "20260302");
  EXPECT_EQ(rows("SELECT count(*) FROM presence"), "1");
  EXPECT_EQ(rows("SELECT count(*) FROM sys_event WHERE kind = 'pause'"), "1");
}

TEST_F(TimeStoreTest, TheCloseEndsTheRunAndLeavesNoRowOpen) {
  auto store = open();
  ASSERT_TRUE(store);
  stage_pending_rows(store->staged, {window(1, now, now + 1'000, true),
                                     PresenceSpan{"active", std::nullopt, 2, now, now + 1'000, true}});
  ASSERT_TRUE(write_window_samples(*store, false));
  EXPECT_EQ(rows("SELECT (SELECT flags FROM window_event) || (SELECT flags FROM presence)"), "11");
  // The spans' final versions never arrive; the close still ends their rows.
  now += 2'000;
  close_time_store(std::move(store));
  EXPECT_EQ(rows("SELECT (SELECT flags FROM window_event) || (SELECT flags FROM presence)"), "00");
  EXPECT_EQ(rows("SELECT clean_exit, ended_ms = last_beat_ms, ended_ms FROM app_run"), "1|1|" + std::to_string(now.load()));
}

TEST_F(TimeStoreTest, AFailedWriteKeepsItsRowsAndTheWriterBacksOff) {
  auto store = open();
  ASSERT_TRUE(store);
  stage_pending_rows(store->staged, {PresenceSpan{"active", std::nullopt, 1, now, now + 1'000, false}});
  {
    // Another writer holds the lock past the busy time-out.
    auto other = reader();
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
    auto failed = write_window_samples(*store, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "SQLite: database is locked");
    ASSERT_TRUE(other.exec("ROLLBACK"));
  }
  EXPECT_EQ(store->staged.presence.size(), 1u);
  auto refused = write_window_samples(*store, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "writer disabled: SQLite: database is locked");
  // The windows grow with each failure and stay long once there.
  const int64_t expected[] = {120'000, 600'000, 600'000};
  for (int64_t length : expected) {
    record_writer_failure(*store, time::TimeStoreError::message("again"));
    EXPECT_EQ(store->retry_until_ms - store->retry_from_ms, length);
  }
  now += 600'000;  // past the window: the gate re-opens the file
  ASSERT_TRUE(write_window_samples(*store, false));
  EXPECT_EQ(rows("SELECT count(*) FROM presence"), "1");
  EXPECT_FALSE(store->failed);
  EXPECT_EQ(store->failure_count, 4u);  // only a stored scan resets it
}

TEST_F(TimeStoreTest, MetaValuesCountAsTheUsersOwnTransactions) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(set_meta(*store, "app_categories", "{}"));
  ASSERT_TRUE(set_meta(*store, "app_categories", R"({"a":"b"})"));
  EXPECT_EQ(rows("SELECT value FROM meta WHERE key = 'app_categories'"), R"({"a":"b"})");
  EXPECT_EQ(rows("SELECT txn_count, user_tx FROM app_run"), "4|2");
}

}  // namespace
}  // namespace pellakin::desktop::time
