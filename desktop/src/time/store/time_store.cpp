#include "desktop/src/time/store/time_store.hpp"

#include <sys/stat.h>

#include <array>

#include "desktop/src/log/log.hpp"
#include "desktop/src/time/store/db_copy.hpp"
#include "desktop/src/time/store/time_schema.hpp"
#include "desktop/src/time/split_points.hpp"

namespace pellakin::desktop::time {
namespace {

using time::TimeResult;
using time::TimeStoreError;

constexpr std::array<int64_t, 3> kWriterBackoffMs = {30'000, 120'000, 600'000};

struct TimeMigrationStep {
  std::function<TimeResult<void>(time::TimeDb&)> body;
  int64_t target = 0;
  bool foreign_keys_off = false;
};

TimeResult<void> store_exec_sql(time::TimeDb& db, std::string_view sql) {
  if (auto r = db.db.exec(sql); !r) return time::sqlite_failure(r.error());
  return {};
}

void store_rollback_quietly(time::TimeDb& db) {
  if (db.db.in_transaction()) (void)db.db.exec("ROLLBACK");
}

// Only this user may read what the tracker records: the file and its journal files.
void restrict_time_db_files(const std::filesystem::path& db_path) {
  for (const char* suffix : {"", "-wal", "-shm"}) time::set_mode_quietly(db_path.string() + suffix, 0600);
}

TimeResult<void> apply_migration(time::TimeDb& db, const TimeMigrationStep& step, int64_t now_ms) {
  auto run = [&]() -> TimeResult<void> {
    if (auto r = store_exec_sql(db, "BEGIN IMMEDIATE"); !r) return r;
    if (auto r = step.body(db); !r) return r;
    if (auto r = store_exec_sql(db, "PRAGMA user_version = " + std::to_string(step.target)); !r) return r;
    auto fk = db.db.prepare("PRAGMA foreign_key_check");
    if (!fk) return time::sqlite_failure(fk.error());
    int64_t offending = 0;
    for (;;) {
      auto row = fk->step();
      if (!row) return time::sqlite_failure(row.error());
      if (!*row) break;
      ++offending;
    }
    if (offending > 0)
      return std::unexpected(TimeStoreError::message("foreign_key_check reported " + std::to_string(offending) + " rows"));
    auto check = run_quick_check(db);
    if (!check) return std::unexpected(check.error());
    if (*check != "ok") return std::unexpected(TimeStoreError::message("quick_check: " + *check));
    if (auto r = db.db.execute(
            "INSERT INTO sys_event(run_id, at_ms, tz_off_min, kind, detail) VALUES (NULL, ?1, 0, 'migration', ?2)",
            now_ms, "{\"to\":" + std::to_string(step.target) + "}");
        !r)
      return time::sqlite_failure(r.error());
    if (auto r = count_transaction(db, TxnKind::exempt_tx); !r) return r;
    return store_exec_sql(db, "COMMIT");
  };
  auto result = run();
  if (!result) store_rollback_quietly(db);
  return result;
}

// Ends every earlier run that never closed: its open rows closed, the unrecorded gap filled
// with "nodata" pieces that each stay within one local day and one offset.
TimeResult<void> recover_crashed_runs(time::TimeDb& db, const time::ZoneSetting& zone, int64_t now, int32_t tz) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  {
    auto st = db.db.prepare("SELECT id, last_beat_ms FROM app_run WHERE clean_exit = 0 AND ended_ms IS NULL");
    if (!st) return time::sqlite_failure(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return time::sqlite_failure(row.error());
      if (!*row) break;
      runs.emplace_back(st->int64(0), st->int64(1));
    }
  }
  for (const auto& [id, last_beat] : runs) {
    for (const char* sql : {"UPDATE window_event SET flags = flags & ~1 WHERE run_id = ?1 AND (flags & 1) = 1",
                            "UPDATE presence SET flags = flags & ~1 WHERE run_id = ?1 AND (flags & 1) = 1"})
      if (auto r = db.db.execute(sql, id); !r) return time::sqlite_failure(r.error());
    for (int64_t at = last_beat; at < now;) {
      const int32_t offset = time::zone_offset_minutes(zone, at);
      const int64_t end = std::max(at, std::min(next_split_ms(at, zone), now));
      if (at < end)
        if (auto r = db.db.execute(
                "INSERT INTO presence(run_id, start_ms, end_ms, tz_off_min, local_day, state, cause) "
                "VALUES (NULL, ?1, ?2, ?3, ?4, 'nodata', 'crash')",
                at, end, offset, static_cast<int64_t>(time::local_day_from_ms(at, offset)));
            !r)
          return time::sqlite_failure(r.error());
      if (end >= now || end <= at) break;
      at = end;
    }
    if (auto r = db.db.execute("UPDATE app_run SET clean_exit = 0, ended_ms = last_beat_ms WHERE id = ?1", id); !r)
      return time::sqlite_failure(r.error());
    if (auto r = db.db.execute(
            "INSERT INTO sys_event(run_id, at_ms, tz_off_min, kind, detail) VALUES (?1, ?2, ?3, 'crash_recovered', ?4)",
            id, now, tz, "{\"last_beat_ms\":" + std::to_string(last_beat) + "}");
        !r)
      return time::sqlite_failure(r.error());
  }
  return {};
}

TimeResult<void> start_run(TimeStore& store, int64_t migrations) {
  auto& db = store.connection;
  const int64_t now = store.clock->now_ms();
  const auto zone = clock_zone_snapshot(*store.clock);
  const int32_t tz = time::zone_offset_minutes(zone, now);
  auto run = [&]() -> TimeResult<void> {
    if (auto r = store_exec_sql(db, "BEGIN IMMEDIATE"); !r) return r;
    if (auto r = recover_crashed_runs(db, zone, now, tz); !r) return r;
    if (auto r = db.db.execute(
            "INSERT INTO app_run(started_ms, last_beat_ms, version, toolchain, txn_count, exempt_tx) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            now, now, store.version, std::string(kShellWord), migrations + 1, migrations + 1);
        !r)
      return time::sqlite_failure(r.error());
    store.run_id = db.db.last_insert_rowid();
    db.run_id = store.run_id;
    if (auto r = db.db.execute(
            "INSERT INTO sys_event(run_id, at_ms, tz_off_min, kind) VALUES (?1, ?2, ?3, 'launch')", store.run_id, now, tz);
        !r)
      return time::sqlite_failure(r.error());
    return store_exec_sql(db, "COMMIT");
  };
  auto result = run();
  if (!result) store_rollback_quietly(db);
  return result;
}

}  // namespace

int64_t read_user_version(time::TimeDb& db) {
  auto v = db.db.query_value<int64_t>("PRAGMA user_version");
  return v && *v ? **v : 0;
}

TimeResult<std::string> run_quick_check(time::TimeDb& db) {
  auto v = db.db.query_value<std::string>("PRAGMA quick_check");
  if (!v) return time::sqlite_failure(v.error());
  return v->value_or("?");
}

namespace {

TimeResult<std::unique_ptr<TimeStore>> open_and_register(const TimeStoreInputs& in, const std::filesystem::path& db_path) {
  auto db = time::open_time_db(db_path, time::TimeDbMode::writer);
  if (!db) return std::unexpected(db.error());
  restrict_time_db_files(db_path);
  // A damaged page found now is told as damage, not as a write that fails for good later.
  auto check = run_quick_check(*db);
  if (!check) return std::unexpected(check.error());
  if (*check != "ok") return std::unexpected(TimeStoreError::malformed(*check));

  const auto backups = in.data_folder / "backups";
  const int64_t now = in.clock->now_ms();
  const std::vector<TimeMigrationStep> steps = {
      {[&](time::TimeDb& c) { return time::create_time_schema(c, now, in.home_folder); }, time::kTimeSchemaVersion,
       false},
  };
  if (const int64_t found = read_user_version(*db); found > time::kTimeSchemaVersion)
    return std::unexpected(TimeStoreError::message("database schema v" + std::to_string(found) +
                                                   " is newer than this build (v" +
                                                   std::to_string(time::kTimeSchemaVersion) + "); refusing to misread it"));
  int64_t applied = 0;
  for (const auto& step : steps) {
    if (step.target <= read_user_version(*db)) continue;
    auto tables = db->db.query_value<int64_t>("SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
    if (tables && tables->value_or(0) > 0)
      if (auto copy = time::vacuum_copy(*db, backups, "pre-v" + std::to_string(step.target) + "-" + std::to_string(now));
          !copy)
        return std::unexpected(copy.error());
    if (step.foreign_keys_off) {
      if (auto r = store_exec_sql(*db, "PRAGMA foreign_keys=OFF"); !r) return std::unexpected(r.error());
      auto migrated = apply_migration(*db, step, now);
      (void)db->db.exec("PRAGMA foreign_keys=ON");
      if (!migrated) return std::unexpected(migrated.error());
    } else if (auto migrated = apply_migration(*db, step, now); !migrated) {
      return std::unexpected(migrated.error());
    }
    ++applied;
  }
  if (auto r = time::create_agent_usage_table(*db); !r) return std::unexpected(r.error());
  if (auto r = store_exec_sql(*db, "UPDATE OR IGNORE meta SET key = 'hat_overrides' WHERE key = 'hatpack_overrides'"); !r)
    return std::unexpected(r.error());

  auto store = std::make_unique<TimeStore>();
  store->home_folder = in.home_folder;
  store->version = in.version;
  store->data_folder = in.data_folder;
  store->clock = in.clock;
  store->connection = std::move(*db);
  if (auto r = start_run(*store, applied); !r) return std::unexpected(r.error());
  restrict_time_db_files(db_path);
  return store;
}

}  // namespace

TimeResult<std::unique_ptr<TimeStore>> open_time_store(const TimeStoreInputs& in) {
  std::error_code ec;
  std::filesystem::create_directories(in.data_folder, ec);
  if (ec) return std::unexpected(TimeStoreError::io(ec.message()));
  time::set_mode_quietly(in.data_folder, 0700);
  const auto db_path = in.data_folder / "time.db";
  // Only a name known to be free counts as made here (a failed look sets `ec` for that too).
  const bool existed = std::filesystem::symlink_status(db_path, ec).type() != std::filesystem::file_type::not_found;
  auto opened = open_and_register(in, db_path);
  // A database this open created but could not set up (a full disk, say) holds nothing: it is
  // not left behind as an empty file for the next start and the readers to stumble on.
  if (!opened && !existed)
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(db_path.string() + suffix, ec);
  return opened;
}

TimeResult<void> writer_ready(TimeStore& store) {
  if (!store.failed) return {};
  const int64_t now = store.clock->now_ms();
  if (now >= store.retry_from_ms && now < store.retry_until_ms)
    return std::unexpected(TimeStoreError::writer_disabled(*store.failed));
  const auto db_path = store.data_folder / "time.db";
  auto db = time::open_time_db(db_path, time::TimeDbMode::writer);
  if (!db) {
    record_writer_failure(store, db.error());
    return std::unexpected(TimeStoreError::writer_disabled(db.error().display()));
  }
  restrict_time_db_files(db_path);
  db->run_id = store.run_id;
  store.connection = std::move(*db);
  store.failed.reset();
  return {};
}

void record_writer_failure(TimeStore& store, const TimeStoreError& error) {
  const int64_t now = store.clock->now_ms();
  const uint32_t n = store.failure_count;
  store.retry_from_ms = now;
  store.retry_until_ms = now + kWriterBackoffMs[std::min<uint32_t>(n, 2)];
  if (store.failure_count != UINT32_MAX) ++store.failure_count;
  store.failed = error.display();
}

TimeResult<void> count_transaction(time::TimeDb& db, TxnKind kind) {
  if (kind == TxnKind::none || db.mode != time::TimeDbMode::writer || db.run_id <= 0) return {};
  // One fixed statement per counter: the column never comes from a value.
  const char* sql = nullptr;
  switch (kind) {
    case TxnKind::flushes: sql = "UPDATE app_run SET txn_count = txn_count + 1, flushes = flushes + 1 WHERE id = ?1"; break;
    case TxnKind::user_tx: sql = "UPDATE app_run SET txn_count = txn_count + 1, user_tx = user_tx + 1 WHERE id = ?1"; break;
    case TxnKind::exempt_tx:
      sql = "UPDATE app_run SET txn_count = txn_count + 1, exempt_tx = exempt_tx + 1 WHERE id = ?1";
      break;
    case TxnKind::none: return {};
  }
  if (auto r = db.db.execute(sql, db.run_id); !r) return time::sqlite_failure(r.error());
  return {};
}

TimeResult<void> in_write_transaction(time::TimeDb& db, TxnKind kind, const std::function<TimeResult<void>()>& body) {
  auto run = [&]() -> TimeResult<void> {
    if (auto r = store_exec_sql(db, "BEGIN IMMEDIATE"); !r) return r;
    if (auto r = body(); !r) return r;
    if (auto r = count_transaction(db, kind); !r) return r;
    return store_exec_sql(db, "COMMIT");
  };
  auto result = run();
  if (!result) store_rollback_quietly(db);
  return result;
}

void close_time_store(std::unique_ptr<TimeStore> store) {
  if (!store) return;
  store->retry_until_ms = 0;
  auto written = write_window_samples(*store, true);
  if (!written) {
    const int64_t now = store->clock->now_ms();
    (void)in_write_transaction(store->connection, TxnKind::flushes, [&]() -> TimeResult<void> {
      if (auto r = store->connection.db.execute(
              "UPDATE app_run SET clean_exit = 1, ended_ms = ?1, last_beat_ms = max(last_beat_ms, ?1) WHERE id = ?2",
              now, store->run_id);
          !r)
        return time::sqlite_failure(r.error());
      return {};
    });
  }
  if (auto st = store->connection.db.prepare("PRAGMA wal_checkpoint(TRUNCATE)")) (void)st->step();
  if (!written) log::warn(log::kTracker, "time store close: {}", written.error().display());
}

}  // namespace pellakin::desktop::time
