#include "engine/src/core/trace_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/core/trace_log.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::dispatch {

rt::Task<CommandReply> read_trace_command(CommandContext ctx, Args a) {
  auto limit = a.opt_i64("limit");
  auto job = rt::run_blocking([core = ctx.core, limit]() -> CommandReply {
    auto lines = core::read_trace_lines(*core, limit);
    if (!lines) return std::unexpected(lines.error());
    return core::trace_lines_reply(*lines);
  });
  co_return co_await std::move(job);
}

Result<BlockingJob> clear_trace_command(const CommandContext& ctx, const dispatch::Args&) {
  return BlockingJob([core = ctx.core]() -> CommandReply { return take_unit_reply(core::clear_trace_files(*core)); });
}

}  // namespace pellakin::dispatch
