#pragma once
// The two goal-row steps of the run engine: a chat's queued goal and continue turns cancelled,
// and one status update of a goal row. The goals module builds its stops and pauses on them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::agent {

// Cancels the chat's queued goal and continue turns, announces and releases each (its goal is not
// told). Takes the lock itself.
void cancel_goal_followups(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id);
// Status, reason and (when given) detail; waiting cleared, active time added up, ended now for a
// final status. The database's refusal when it could not be written.
Status set_goal_status(core::Core& core, int64_t goal_id, std::string_view status, std::string_view reason,
                     const std::optional<std::string>& detail);

}  // namespace pellakin::agent
