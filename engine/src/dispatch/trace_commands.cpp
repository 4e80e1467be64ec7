#include "engine/src/dispatch/trace_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/core/trace_log.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::dispatch {

rt::Task<CommandReply> read_trace_command(CommandContext ctx, Json args) {
  auto limit = arg_opt_int(args, "read_trace", "limit");
  if (!limit) co_return std::unexpected(limit.error());
  auto job = rt::run_blocking([core = ctx.core, limit = *limit]() -> CommandReply {
    auto lines = core::read_trace_lines(*core, limit);
    if (!lines) return std::unexpected(lines.error());
    return core::trace_lines_reply(*lines);
  });
  co_return co_await std::move(job);
}

Result<BlockingJob> clear_trace_command(const CommandContext& ctx, const Json&) {
  return BlockingJob([core = ctx.core]() -> CommandReply { return take_unit_reply(core::clear_trace_files(*core)); });
}

}  // namespace pellakin::dispatch
