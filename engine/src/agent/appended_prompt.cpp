#include "engine/src/agent/appended_prompt.hpp"

#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/run/system_prompt.hpp"

namespace pellakin::agent {

std::optional<std::optional<std::string>> agent_appended_prompt(core::Core& core, std::string_view agent_id) {
  auto agent = core::get_agent(core, agent_id);
  if (!agent) return std::nullopt;
  auto settings = core::load_settings(core);
  if (!settings) return std::nullopt;
  return run::agent_system_prompt(core, *agent, *settings, approvals::within_agent_reach(core, *agent));
}

}  // namespace pellakin::agent
