#include "engine/src/core/trace_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/core/trace_log.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::core {

rt::Task<dispatch::CommandReply> read_trace_command(dispatch::CommandContext ctx, dispatch::CountRequest r) {
  auto job = rt::run_blocking([core = ctx.core, limit = r.count]() -> dispatch::CommandReply {
    auto lines = core::read_trace_lines(*core, limit);
    if (!lines) return std::unexpected(lines.error());
    return core::trace_lines_reply(*lines);
  });
  co_return co_await std::move(job);
}

Result<dispatch::BlockingJob> clear_trace_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core]() -> dispatch::CommandReply {
    return dispatch::take_unit_reply(core::clear_trace_files(*core));
  });
}

}  // namespace pellakin::core
