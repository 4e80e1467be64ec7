#include "engine/src/workflows/wait_commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/workflows/waits.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::workflows {

using dispatch::BlockingJob;
using dispatch::CommandReply;

Result<BlockingJob> list_waits_command(const dispatch::CommandContext& ctx, dispatch::MaybeAgentRequest r) {
  return BlockingJob([core = ctx.core, agent = std::move(r.agent_id)]() -> CommandReply {
    auto waits = query_waits(*core, agent);
    if (!waits) return std::unexpected(waits.error());
    return json::write(waits_json_array(*waits));
  });
}

Result<BlockingJob> cancel_wait_command(const dispatch::CommandContext& ctx, dispatch::TextIdRequest r) {
  return BlockingJob([core = ctx.core, id = std::move(r.id)]() -> CommandReply {
    return dispatch::take_unit_reply(delete_wait(*core, id));
  });
}

}  // namespace pellakin::workflows
