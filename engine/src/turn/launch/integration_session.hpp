#pragma once
// What an agent's integrations hand to one turn: the secrets the agent was granted and, when it
// may use GitHub, the GitHub token, as environment pairs for the agent program, with the
// warnings to post. Secrets reach the program only as these pairs; every value handed over is
// registered with the scrubber (redact_secrets) for the rest of the engine process, so it
// stays masked through the run's wrap-up and reports and after.
#include <string>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::turn {

struct IntegrationSession {
  std::vector<std::string> warnings;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> registered;  // the values given to the scrubber
};

// In a no-secrets run the caller passes a copy of the agent without vault names. An error text
// fails the turn.
rt::Task<Result<IntegrationSession>> integration_session(const core::CorePtr& core, const agent::Agent& agent);

}  // namespace pellakin::turn
