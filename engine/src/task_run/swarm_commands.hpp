#pragma once
// The web interface's view of a thread's swarm: its jobs with their state, and the merge of the
// finished ones into the thread's branch, followed by the agent's check on the merged code.
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::task_run {

// The thread whose swarm it is, of that agent.
struct SwarmThreadRequest {
  std::string agent_id;
  int64_t thread_id = 0;
};
inline constexpr auto swarm_thread_args = dispatch::arg_fields<SwarmThreadRequest>({
    dispatch::arg<&SwarmThreadRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&SwarmThreadRequest::thread_id>("thread_id"),
});

rt::Task<dispatch::CommandReply> swarm_status_command(dispatch::CommandContext ctx, SwarmThreadRequest r);
rt::Task<dispatch::CommandReply> swarm_integrate_command(dispatch::CommandContext ctx, SwarmThreadRequest r);

}  // namespace pellakin::task_run
