#include "engine/src/agent_record/agent.hpp"

namespace pellakin::agent {

PELLAKIN_DEFAULT_MEMBERS(Agent)

}  // namespace pellakin::agent
