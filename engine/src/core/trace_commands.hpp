#pragma once
// The trace log commands: read_trace (newest lines first) and clear_trace.
#include <cstdint>
#include <optional>

#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::core {

struct ReadTraceRequest {
  std::optional<int64_t> limit;
};
inline constexpr auto read_trace_args =
    dispatch::arg_fields<ReadTraceRequest>({dispatch::arg<&ReadTraceRequest::limit>("limit")});
rt::Task<dispatch::CommandReply> read_trace_command(dispatch::CommandContext ctx, ReadTraceRequest r);
Result<dispatch::BlockingJob> clear_trace_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

}  // namespace pellakin::core
