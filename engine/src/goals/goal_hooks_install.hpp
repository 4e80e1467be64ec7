#pragma once
// Puts the goals behind the hooks of the modules below them (the chat's owner prompts, the
// agent's queued cancels and stops). Idempotent.
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/src/core/core_handle.hpp"

namespace pellakin::goals {

void install_goal_hooks();

// A queued task was cancelled: it leaves the owner's tasks, and when it was the goal's next
// turn (a goal task, or the chat has nothing else queued or running) a working goal pauses.
void goal_task_cancelled(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                         int64_t task_id, bool goal_turn);

}  // namespace pellakin::goals
