#pragma once
// Routines: a fixed prompt sent to one agent whenever its schedule comes due, one `routines` row
// each, with their checks, their JSON form and the `agent://routine` event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/workflows/schedule.hpp"

namespace pellakin::workflows {

struct Routine {
  int64_t id = 0;
  std::string agent_id;
  std::string prompt;
  int64_t every_minutes = 0;  // the interval's minutes, 0 for the other kinds
  bool enabled = false;
  int64_t next_run_at = 0;
  std::optional<int64_t> last_run_at;
  std::optional<std::string> name;
  Schedule schedule;  // an interval of `every_minutes` when the stored text does not read
  std::string limit_policy;
  std::string missed_policy;
  bool quiet = false;
  // A follow-up a run scheduled: what that run reached (run::TaskSender), none for the user's own.
  std::optional<int64_t> sender_reach;
};

inline constexpr std::string_view ROUTINE_COLUMNS =
    "id, agent_id, prompt, every_minutes, enabled, next_run_at, last_run_at, name, schedule_json, limit_policy, "
    "missed_policy, quiet, sender_reach";

sqlite::Result<std::vector<Routine>> collect_routines(sqlite::Statement& st);
// The caller holds the database lock. Every routine in id order.
sqlite::Result<std::vector<Routine>> load_routines(sqlite::Database& db);
sqlite::Result<std::optional<Routine>> read_routine(sqlite::Database& db, int64_t id);
// A missing next run keeps `next_run_at` and switches the routine off; a missing last run keeps
// `last_run_at`. Nothing when the routine is gone.
sqlite::Result<std::optional<Routine>> store_routine_run_times(sqlite::Database& db, int64_t id,
                                                               std::optional<int64_t> next_run,
                                                               std::optional<int64_t> last_run);

// Sets only `last_run_at`. Nothing when the routine is gone.
sqlite::Result<std::optional<Routine>> store_routine_last_run(sqlite::Database& db, int64_t id, int64_t last_run);

// The next run the scheduler gives the routine after `after_ms`. A stored schedule that did not
// read and left an interval below one minute has none: it would otherwise run on every pass.
std::optional<int64_t> next_routine_run(const Routine& routine, int64_t after_ms);

Json routine_json(const Routine& routine);
std::string routines_json_text(const std::vector<Routine>& routines);
void emit_routine(core::Core& core, const Routine& routine);

// "Unknown limit policy: {}" unless "wait" or "skip".
Status parse_limit_policy(std::string_view text);
// "Unknown missed policy: {}" unless "skip" or "run-once".
Status parse_missed_policy(std::string_view text);
// Trimmed and with secrets hidden; none when nothing is left.
std::optional<std::string> clean_routine_name(const std::optional<std::string>& name);

struct RoutineInput {
  std::string agent_id;
  std::string prompt;
  std::optional<int64_t> every_minutes;
  std::optional<Json> schedule;
  std::optional<std::string> name;
  std::optional<std::string> limit_policy;
  std::optional<std::string> missed_policy;
  bool quiet = false;
  std::optional<int64_t> sender_reach;
};

// Checks the input, stores the routine enabled with its first run, then announces it and the
// follow-up list.
Result<Routine> create_routine_row(core::Core& core, const RoutineInput& input);
// Deletes the routine (a missing one is no error), then announces the follow-up list.
Status remove_routine(core::Core& core, int64_t routine_id);

}  // namespace pellakin::workflows
