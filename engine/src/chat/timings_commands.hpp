#pragma once
// `task_timings` and `timings_summary`: where the time of an agent's runs went.
#include <cstdint>
#include <string>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::chat {

Result<dispatch::BlockingJob> task_timings_command(const dispatch::CommandContext& ctx, dispatch::AgentTaskRequest r);
Result<dispatch::BlockingJob> timings_summary_command(const dispatch::CommandContext& ctx,
                                                      dispatch::AgentLimitRequest r);

}  // namespace pellakin::chat
