#pragma once
// The web interface's view of a thread's swarm: its jobs with their state, and the merge of the
// finished ones into the thread's branch, followed by the agent's check on the merged code.
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::task_run {

rt::Task<dispatch::CommandReply> swarm_status_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> swarm_integrate_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::task_run
