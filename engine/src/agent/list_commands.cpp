#include "engine/src/agent/list_commands.hpp"

#include "engine/src/agent/templates.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/memory/sections.hpp"

namespace pellakin::agent {

Result<dispatch::BlockingJob> list_agents_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core]() -> dispatch::CommandReply {
    return memory::agents_reply(core::list_agents_locked(*core));
  });
}

Result<dispatch::BlockingJob> list_agent_templates_command(const dispatch::CommandContext&, const dispatch::Args&) {
  return dispatch::BlockingJob([]() -> dispatch::CommandReply { return write_agent_templates_json(); });
}

}  // namespace pellakin::agent
