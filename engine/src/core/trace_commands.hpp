#pragma once
// The trace log commands: read_trace (newest lines first) and clear_trace.
#include <cstdint>
#include <optional>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::core {

rt::Task<dispatch::CommandReply> read_trace_command(dispatch::CommandContext ctx, dispatch::CountRequest r);
Result<dispatch::BlockingJob> clear_trace_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

}  // namespace pellakin::core
