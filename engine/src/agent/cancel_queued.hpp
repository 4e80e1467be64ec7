#pragma once
// Taking a queued task out of its agent's queue, with everything that hung on it
// (run::release_cancelled_task).
#include <cstdint>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::agent {

// "Task is not queued" when no queued task has that id (also when a run claimed it meanwhile).
Status cancel_queued_task(core::Core& core, int64_t task_id);
// Every queued task of the agent, failures ignored.
// `spare`: a task the caller wants kept (send now keeps the one it put at the head).
void cancel_agent_queued_tasks(core::Core& core, std::string_view agent_id, std::optional<int64_t> spare = std::nullopt);

Result<dispatch::BlockingJob> cancel_queued_command(const dispatch::CommandContext& ctx, dispatch::TaskRequest r);

}  // namespace pellakin::agent
