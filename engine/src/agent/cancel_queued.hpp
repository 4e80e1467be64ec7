#pragma once
// Taking a queued task out of its agent's queue, with everything that hung on it: its place in
// the run gate, its usage hold, its channel request, its workflow step and its chat's goal.
#include <cstdint>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

// "Task is not queued" when no queued task has that id (also when a run claimed it meanwhile).
Status cancel_queued_task(core::Core& core, int64_t task_id);
// Every queued task of the agent, failures ignored.
void cancel_agent_queued_tasks(core::Core& core, std::string_view agent_id);

Result<dispatch::BlockingJob> cancel_queued_command(const dispatch::CommandContext& ctx, const Json& args);

}  // namespace pellakin::agent
