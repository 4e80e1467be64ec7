#pragma once
// Connections to the time database: the tracker's one writer, the readers' query connections
// and the backup's read-only one, each hardened the same way. A connection belongs to one thread
// and one unit of work.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/sqlite/sqlite.hpp"
#include "desktop/src/time/store/time_store_error.hpp"

namespace pellakin::desktop::time {

enum class TimeDbMode { writer, query, read_only };

struct TimeDb {
  sqlite::Database db;
  TimeDbMode mode = TimeDbMode::query;
  int64_t run_id = 0;  // the writer's current run; 0 until the run is registered
};

// The readers never create the file: a missing one is an error of the open.
TimeResult<TimeDb> open_time_db(const std::filesystem::path& path, TimeDbMode mode);

// The text value of a meta key; none for no row or NULL, an error for any other type.
TimeResult<std::optional<std::string>> meta_value(TimeDb& db, const std::string& key);

// Whether the agent usage table exists (older files lack it). Only its absence answers false:
// a database that cannot be read is an error, never "no usage data".
TimeResult<bool> has_agent_usage_table(TimeDb& db);

// The journal mode in force ("wal", "delete", ...).
TimeResult<std::string> journal_mode(TimeDb& db);

}  // namespace pellakin::desktop::time
