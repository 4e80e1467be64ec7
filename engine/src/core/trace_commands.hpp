#pragma once
// The trace log commands: read_trace (newest lines first) and clear_trace.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

rt::Task<CommandReply> read_trace_command(CommandContext ctx, Args a);
Result<BlockingJob> clear_trace_command(const CommandContext& ctx, const dispatch::Args&);

}  // namespace pellakin::dispatch
