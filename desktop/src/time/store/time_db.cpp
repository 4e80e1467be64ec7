#include "desktop/src/time/store/time_db.hpp"

#include <sqlite3.h>

#include "base/sqlite/row_values.hpp"
#include "desktop/src/time/store/schema_functions.hpp"

namespace pellakin::desktop::time {
namespace {

constexpr std::size_t kTimeDbStatementCache = 16;
constexpr int kTimeDbBusyMs = 5000;

sqlite::OpenMode open_mode_of(TimeDbMode mode) {
  switch (mode) {
    case TimeDbMode::writer: return sqlite::OpenMode::read_write_create;
    case TimeDbMode::query: return sqlite::OpenMode::read_write;
    case TimeDbMode::read_only: return sqlite::OpenMode::read_only;
  }
  return sqlite::OpenMode::read_only;
}

// Defensive mode, no double-quoted string literals anywhere, no trust in the schema's functions.
sqlite::Result<void> harden(sqlite::Database& db) {
  static constexpr std::pair<int, int> options[] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_DQS_DDL, 0},
      {SQLITE_DBCONFIG_DQS_DML, 0},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
  };
  for (auto [option, value] : options) {
    if (auto r = db.configure(option, value); !r) return r;
  }
  return {};
}

sqlite::Result<void> prepare_connection(sqlite::Database& db, TimeDbMode mode) {
  if (auto r = db.set_busy_timeout(kTimeDbBusyMs); !r) return r;
  if (auto r = harden(db); !r) return r;
  if (int rc = register_schema_json_functions(db.raw()); rc != SQLITE_OK) return std::unexpected(db.last_error());
  if (auto r = db.exec("PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;"); !r) return r;
  switch (mode) {
    case TimeDbMode::read_only: return {};
    case TimeDbMode::query: return db.exec("PRAGMA query_only=1;");
    case TimeDbMode::writer: {
      // The answer is not checked: a file system without WAL keeps SQLite's own choice.
      auto wal = db.query_value<std::string>("PRAGMA journal_mode='WAL'");
      if (!wal) return std::unexpected(wal.error());
      return db.exec("PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;");
    }
  }
  return {};
}

}  // namespace

TimeResult<TimeDb> open_time_db(const std::filesystem::path& path, TimeDbMode mode) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(TimeStoreError::from_sqlite({SQLITE_MISUSE, "the path holds a NUL byte"}));
  }
  auto opened = sqlite::Database::open(path, open_mode_of(mode));
  if (!opened) {
    sqlite::Error e = opened.error();
    if ((e.code & 0xff) == SQLITE_CANTOPEN) e.message += ": " + path.string();
    return sqlite_failure(e);
  }
  TimeDb out{std::move(*opened), mode};
  out.db.set_statement_cache_capacity(kTimeDbStatementCache);
  if (auto r = prepare_connection(out.db, mode); !r) return sqlite_failure(r.error());
  return out;
}

TimeResult<std::optional<std::string>> meta_value(TimeDb& db, const std::string& key) {
  auto st = db.db.cached("SELECT value FROM meta WHERE key = ?1");
  if (!st) return sqlite_failure(st.error());
  if (auto b = (*st)->bind(1, key); !b) return sqlite_failure(b.error());
  auto row = (*st)->step();
  if (!row) return sqlite_failure(row.error());
  if (!*row) return std::optional<std::string>();
  auto value = sqlite::row::opt_text(**st, 0);
  if (!value) return sqlite_failure(value.error());
  return std::move(*value);
}

TimeResult<bool> has_agent_usage_table(TimeDb& db) {
  auto st = db.db.cached("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'agent_usage'");
  if (!st) return sqlite_failure(st.error());
  auto row = (*st)->step();
  if (!row) return sqlite_failure(row.error());
  if (!*row) return false;
  auto count = sqlite::row::integer(**st, 0);
  if (!count) return sqlite_failure(count.error());
  return *count > 0;
}

TimeResult<std::string> journal_mode(TimeDb& db) {
  auto mode = db.db.query_value<std::string>("PRAGMA journal_mode");
  if (!mode) return sqlite_failure(mode.error());
  return mode->value_or("");
}

}  // namespace pellakin::desktop::time
