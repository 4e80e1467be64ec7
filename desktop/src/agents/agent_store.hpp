#pragma once
// The read side of the coding agents' tables in time.db: sessions, spans of timed events and
// token-usage rows, as the session ingest wrote them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/time/project_index.hpp"
#include "desktop/src/time/store/time_db.hpp"

namespace pellakin::desktop::agents {

// One decoded event of a stored span, already attributed to a project.
struct AgentFileEvent {
  std::string project_key;
  int64_t ts_ms = 0;
  uint32_t local_day = 0;  // YYYYMMDD at the span's UTC offset
};

// The spans of one session file. Main session and sub-agents share the session key
// "{source}:{folder_session}".
struct AgentFile {
  std::string session_key;
  std::vector<AgentFileEvent> events;
};

// The time between two neighbouring events of one file, at most five minutes apart.
struct AgentInterval {
  std::string project_key;
  std::string session_key;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  uint32_t local_day = 0;
};

struct UsageRow {
  std::string session_key;  // "{source}:" when the row's file has no session
  std::string source;
  std::optional<std::string> cwd, model, speed, tier, geo;
  int64_t ts_ms = 0;
  int64_t input = 0, output = 0, cache_w5m = 0, cache_w1h = 0, cache_read = 0;
};

// Both span tables exist. Only their absence answers false: an unreadable database is an error,
// so a caller never reports zero agent time for a database it could not read.
time::TimeResult<bool> agent_tables_present(time::TimeDb& db);

// Files whose spans start within an hour of [from_ms, to_ms), by ascending file id. Events are
// not cut to the range.
time::TimeResult<std::vector<AgentFile>> load_agent_files(time::TimeDb& db, int64_t from_ms, int64_t to_ms,
                                                          const time::ProjectIndex& index, std::string_view home);

// Pairs of neighbouring events 1 ms to 5 minutes apart, file by file; never merged across files.
std::vector<AgentInterval> agent_intervals(const std::vector<AgentFile>& files);

// Usage rows with ts_ms in [from_ms, to_ms), in the database's order.
time::TimeResult<std::vector<UsageRow>> load_agent_usage(time::TimeDb& db, int64_t from_ms, int64_t to_ms);

// "claude", "codex" or "other" for a session key or a source, by the text before the first ":".
std::string agent_source_name(std::string_view key);

}  // namespace pellakin::desktop::agents
