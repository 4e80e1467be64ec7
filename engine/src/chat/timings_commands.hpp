#pragma once
// `task_timings` and `timings_summary`: where the time of an agent's runs went.
#include <cstdint>
#include <string>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::chat {

struct AgentTask {
  std::string agent_id;
  int64_t task_id = 0;
};
inline constexpr auto agent_task_args = dispatch::arg_fields<AgentTask>({
    dispatch::arg<&AgentTask::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&AgentTask::task_id>("task_id"),
});

Result<dispatch::BlockingJob> task_timings_command(const dispatch::CommandContext& ctx, AgentTask r);
Result<dispatch::BlockingJob> timings_summary_command(const dispatch::CommandContext& ctx,
                                                      dispatch::AgentLimitRequest r);

}  // namespace pellakin::chat
