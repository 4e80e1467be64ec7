#pragma once
// The web interface's view of a thread's swarm: its jobs with their state, and the merge of the
// finished ones into the thread's branch, followed by the agent's check on the merged code.
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

rt::Task<CommandReply> swarm_status_command(CommandContext ctx, Json args);
rt::Task<CommandReply> swarm_integrate_command(CommandContext ctx, Json args);

}  // namespace pellakin::dispatch
