#include "engine/src/agent_record/agent.hpp"

namespace pellakin::agent {

PELLAKIN_DEFAULT_MEMBERS(Agent)

bool claude_can_write(const Agent& agent) { return agent.provider == "claude" && agent.access != "readonly"; }

bool runs_use_computer(const Agent& agent) { return agent.computer.enabled && claude_can_write(agent); }

}  // namespace pellakin::agent
