#include "engine/src/workflows/followup_commands.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/workflows/followups.hpp"

namespace pellakin::workflows {

using dispatch::BlockingJob;
using dispatch::CommandReply;

Result<BlockingJob> list_followups_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto agent = dispatch::command_arg_opt_string(args, "list_followups", "agent_id");
  if (!agent) return std::unexpected(agent.error());
  return BlockingJob([core = ctx.core, agent = std::move(*agent)]() -> CommandReply {
    auto list = followup_list(*core, agent);
    if (!list) return std::unexpected(list.error());
    return json::write(followups_json_array(*list));
  });
}

Result<BlockingJob> schedule_followup_command(const dispatch::CommandContext& ctx, const Json& args) {
  auto agent = dispatch::command_arg_string(args, "schedule_followup", "agent_id");
  if (!agent) return std::unexpected(agent.error());
  auto minutes = dispatch::arg_opt_int(args, "schedule_followup", "minutes");
  if (!minutes) return std::unexpected(minutes.error());
  auto at = dispatch::arg_opt_int(args, "schedule_followup", "at");
  if (!at) return std::unexpected(at.error());
  auto note = dispatch::command_arg_string(args, "schedule_followup", "note");
  if (!note) return std::unexpected(note.error());
  return BlockingJob([core = ctx.core, agent = std::move(*agent), minutes = *minutes, at = *at,
                      note = std::move(*note)]() -> CommandReply {
    auto followup = [&] {
      std::lock_guard hold(core->ipc.followup_lock);
      return add_followup(*core, agent, minutes, at, note);
    }();
    if (!followup) return std::unexpected(followup.error());
    return json::write(followup_json_value(*followup));
  });
}

}  // namespace pellakin::workflows
