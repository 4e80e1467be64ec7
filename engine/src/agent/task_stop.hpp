#pragma once
// Stopping one running task from outside its run: its programs ended and its chat's pending
// approvals expired.
#include <cstdint>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::agent {

// Kills the task's children (SIGKILL to their groups), closes its run's stop signal (a run that
// has not started its program yet ends at the signal) and expires the pending approvals of its
// agent and chat that no workflow step holds. "Task not found" when there is no such task.
Status stop_running_task(core::Core& core, int64_t task_id);

}  // namespace pellakin::agent
