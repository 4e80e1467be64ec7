#include "engine/src/agent_record/agent.hpp"

namespace pellakin::agent {

Agent::Agent() = default;
Agent::Agent(const Agent&) = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(const Agent&) = default;
Agent& Agent::operator=(Agent&&) noexcept = default;
Agent::~Agent() = default;

}  // namespace pellakin::agent
