#pragma once
// Where the time of a run went: one `task_timings` row per task with its points (claim, program
// start, first and latest output, end) and, once the run ends, the durations derived from them.
// Every write is one statement; the run ignores a failed one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"

namespace pellakin::pipeline {

inline constexpr int64_t task_timings_kept_per_agent = 500;

// Creates the table and its index when missing, and adds `check_ms` to a table made before it.
Status ensure_task_timings_table(sqlite::Database& db);
// As above, once per database file in this process: for the run's claim. A claim that still
// finds no table (it was dropped since) makes sure with the full look and writes again.
Status ensure_task_timings_table_once(sqlite::Database& db);

// A second run of the same task starts a fresh row.
Status timing_claimed(sqlite::Database& db, int64_t task_id, std::string_view agent_id, int64_t created_at, int64_t claimed_at);
Status timing_spawned(sqlite::Database& db, int64_t task_id, int64_t at);       // first time only
Status timing_first_output(sqlite::Database& db, int64_t task_id, int64_t at);  // first time only
Status timing_output(sqlite::Database& db, int64_t task_id, int64_t at);        // the latest
Status timing_add_check(sqlite::Database& db, int64_t task_id, int64_t ms);

// A turn's marks (program start, first and latest output), each written only when set.
struct TurnMarks {
  std::optional<int64_t> spawn_at;
  std::optional<int64_t> first_at;
  std::optional<int64_t> out_at;
  bool empty() const { return !spawn_at && !first_at && !out_at; }
};
// The first refusal is given back; the marks after it are not tried.
Status write_turn_marks(sqlite::Database& db, int64_t task_id, const TurnMarks& marks);

struct TimingPoints {
  int64_t created_at = 0;
  int64_t claimed_at = 0;
  std::optional<int64_t> spawn_at;
  std::optional<int64_t> first_at;
  std::optional<int64_t> out_at;
  int64_t check_ms = 0;
};

struct TimingDurations {
  int64_t end_at = 0;
  int64_t queue_ms = 0;
  int64_t pre_ms = 0;
  int64_t start_ms = 0;
  int64_t model_ms = 0;
  int64_t post_ms = 0;
  int64_t approval_ms = 0;
  int64_t total_ms = 0;
  int64_t check_ms = 0;
  bool operator==(const TimingDurations&) const = default;
};

// The spans between the points, each point held inside its neighbours; the approval wait counts
// only inside the model span and the checks only inside the after-work span, so every span is
// at least 0 and queue + pre + start + model + approval + check + post = total.
TimingDurations timing_durations(const TimingPoints& points, int64_t approval_wait_ms, int64_t end_at);

// Ends the task's row: reads its points, sums the approval wait of the task's chat since the
// claim (workflow-step approvals left out), writes the durations and keeps the agent's newest
// 500 rows. No row: nothing is written.
Status finish_task_timings(sqlite::Database& db, int64_t task_id, std::string_view agent_id,
                           std::optional<int64_t> thread_id, int64_t end_at);

}  // namespace pellakin::pipeline
