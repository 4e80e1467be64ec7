#include "engine/src/workflows/followup_commands.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/workflows/followups.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::workflows {

using dispatch::BlockingJob;
using dispatch::CommandReply;

Result<BlockingJob> list_followups_command(const dispatch::CommandContext& ctx, dispatch::MaybeAgentRequest r) {
  return BlockingJob([core = ctx.core, agent = std::move(r.agent_id)]() -> CommandReply {
    auto list = followup_list(*core, agent);
    if (!list) return std::unexpected(list.error());
    return json::write(followups_json_array(*list));
  });
}

Result<BlockingJob> schedule_followup_command(const dispatch::CommandContext& ctx, ScheduleFollowupRequest r) {
  return BlockingJob([core = ctx.core, agent = std::move(r.agent_id), minutes = r.minutes, at = r.at,
                      note = std::move(r.note)]() -> CommandReply {
    auto followup = [&] {
      std::lock_guard hold(core->ipc.followup_lock);
      return add_followup(*core, agent, minutes, at, note);
    }();
    if (!followup) return std::unexpected(followup.error());
    return json::write(followup_json_value(*followup));
  });
}

}  // namespace pellakin::workflows
