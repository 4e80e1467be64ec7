#pragma once
// The read-only agent commands: every stored agent, and the built-in catalogue of templates.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

Result<dispatch::BlockingJob> list_agents_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> list_agent_templates_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

}  // namespace pellakin::agent
