#include "engine/src/dispatch/timings_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/chat/timings_report.hpp"
#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::dispatch {

Result<BlockingJob> task_timings_command(const CommandContext& ctx, const Json& args) {
  auto agent_id = command_arg_string(args, "task_timings", "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  auto task_id = command_arg_i64(args, "task_timings", "task_id");
  if (!task_id) return std::unexpected(task_id.error());
  return BlockingJob([core = ctx.core, agent_id = std::move(*agent_id), task_id = *task_id]() -> CommandReply {
    return chat::task_timings_body(*core, agent_id, task_id);
  });
}

Result<BlockingJob> timings_summary_command(const CommandContext& ctx, const Json& args) {
  auto agent_id = command_arg_string(args, "timings_summary", "agent_id");
  if (!agent_id) return std::unexpected(agent_id.error());
  auto limit = arg_opt_int(args, "timings_summary", "limit");
  if (!limit) return std::unexpected(limit.error());
  return BlockingJob([core = ctx.core, agent_id = std::move(*agent_id), limit = *limit]() -> CommandReply {
    return chat::timings_summary_body(*core, agent_id, limit);
  });
}

}  // namespace pellakin::dispatch
