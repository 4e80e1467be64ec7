#pragma once
// Follow-ups: an agent's message to itself at a later time, kept as an enabled one-time routine
// named "Follow-up", and the `agent://followup` event that carries every pending one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/workflows/routines.hpp"

namespace pellakin::workflows {

struct FollowUp {
  int64_t routine_id = 0;
  std::string agent_id;
  std::string note;
  int64_t at = 0;
};

inline constexpr std::string_view followup_name = "Follow-up";
inline constexpr int64_t followup_max_minutes = 43'200;
inline constexpr int64_t followup_min_ahead_ms = 55'000;
inline constexpr int64_t followup_max_ahead_ms = 2'592'000'000;
inline constexpr std::size_t max_note_bytes = 32'768;

// Enabled, named exactly "Follow-up", with a one-time schedule.
bool is_pending_followup(const Routine& routine);
FollowUp followup_from_routine(const Routine& routine);
Json followup_json_value(const FollowUp& followup);
Json followups_json_array(const std::vector<FollowUp>& followups);

// The pending follow-ups of one agent (of every agent without an id), soonest first.
Result<std::vector<FollowUp>> followup_list(core::Core& core, const std::optional<std::string>& agent_id);
// "agent://followup" with every agent's follow-ups; nothing when they cannot be read.
void emit_followups(core::Core& core);

// Exactly one of `minutes` (1 to 43,200) and `at` (55 s to 30 days ahead); a note that is not
// blank and at most 32 KB once trimmed; fewer than 20 pending follow-ups. `sender_reach`: what
// the agent's run that schedules it reaches, judged again when it comes due (none: the user's).
Result<FollowUp> add_followup(core::Core& core, std::string_view agent_id, std::optional<int64_t> minutes,
                              std::optional<int64_t> at, std::string_view note,
                              std::optional<int64_t> sender_reach = std::nullopt);

}  // namespace pellakin::workflows
