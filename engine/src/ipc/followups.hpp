#pragma once
// Follow-ups: an agent's self-scheduled reminders, kept as enabled routines named "Follow-up"
// with a one-time schedule; and the few routine records they stand on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::ipc {

// One routines row. `schedule` holds the stored schedule as read (an interval of
// `every_minutes` when the stored text does not read).
struct Routine {
  int64_t id = 0;
  std::string agent_id;
  std::string prompt;
  int64_t every_minutes = 0;
  bool enabled = false;
  int64_t next_run_at = 0;
  std::optional<int64_t> last_run_at;
  std::optional<std::string> name;
  Json schedule;
  std::string limit_policy;
  std::string missed_policy;
  bool quiet = false;
};

inline constexpr std::string_view ROUTINE_COLUMNS =
    "id, agent_id, prompt, every_minutes, enabled, next_run_at, last_run_at, name, schedule_json, limit_policy, "
    "missed_policy, quiet";

// The caller holds the database lock. Every routine in id order.
sqlite::Result<std::vector<Routine>> load_routines(sqlite::Database& db);
sqlite::Result<std::optional<Routine>> read_routine(sqlite::Database& db, int64_t id);
Json routine_json(const Routine& routine);

// A routine with a one-time schedule due at `at`, under the routine rules: a blank prompt,
// a time not later than now, a missing agent each refuse it. Announces the routine and the
// follow-up list. The prompt is stored with secrets hidden.
Result<Routine> create_once_routine(core::Core& core, std::string_view agent_id, std::string_view prompt,
                                    std::optional<std::string_view> name, int64_t at, std::string_view missed_policy);

struct Followup {
  int64_t routine_id = 0;
  std::string agent_id;
  std::string note;
  int64_t at = 0;
};

bool is_followup_routine(const Routine& routine);
Followup followup_from_routine(const Routine& routine);
Json followup_json(const Followup& followup);
Json followups_json(const std::vector<Followup>& followups);

// The pending follow-ups of one agent (of every agent without an id), soonest first.
Result<std::vector<Followup>> followup_list(core::Core& core, const std::optional<std::string>& agent_id);
// "agent://followup" with every agent's follow-ups; nothing when they cannot be read.
void emit_followups(core::Core& core);

inline constexpr int64_t followup_max_minutes = 43'200;
inline constexpr int64_t followup_min_ahead_ms = 55'000;
inline constexpr int64_t followup_max_ahead_ms = 2'592'000'000;
inline constexpr std::size_t max_note_bytes = 32'768;

// Exactly one of `minutes` (1 to 43,200) and `at` (55 s to 30 days ahead); a note that is not
// blank and at most 32 KB once trimmed; fewer than 20 pending follow-ups.
Result<Followup> add_followup(core::Core& core, std::string_view agent_id, std::optional<int64_t> minutes,
                              std::optional<int64_t> at, std::string_view note);
// Deletes the routine, then announces the follow-up list whatever happened.
Status remove_routine(core::Core& core, int64_t routine_id);

}  // namespace pellakin::ipc
