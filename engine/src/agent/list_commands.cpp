#include "engine/src/agent/list_commands.hpp"

#include "engine/src/agent/record/agent_json.hpp"
#include "engine/src/agent/templates.hpp"
#include "engine/src/core/agents.hpp"

namespace pellakin::agent {

Result<dispatch::BlockingJob> list_agents_command(const dispatch::CommandContext& ctx, const Json&) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core]() -> dispatch::CommandReply {
    auto agents = core::list_agents_locked(*core);
    if (!agents) return std::unexpected(agents.error());
    return write_agent_list_json(*agents);
  });
}

Result<dispatch::BlockingJob> list_agent_templates_command(const dispatch::CommandContext&, const Json&) {
  return dispatch::BlockingJob([]() -> dispatch::CommandReply { return write_agent_templates_json(); });
}

}  // namespace pellakin::agent
