#pragma once
// One turn of an agent whose provider is an agent-protocol program: the program is started
// (under the sandbox program for the access modes "readonly" and "ask"), the session and prompt
// run through the client, every failure becomes one system note in the run's chat, the usage is
// recorded and the program's whole process tree ends with the turn.
#include <string>
#include <utility>
#include <vector>

#include "engine/src/acp/acp_client.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/providers/provider_spec.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/endpoint/endpoint_exchange.hpp"
#include "engine/src/turn/turn_request.hpp"

namespace pellakin::acp {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// "done", "cancelled" or "failed". The arguments are borrowed for the whole turn. `extra_env`
// is added after the provider's own environment (a later pair wins).
rt::Task<std::string> acp_turn(const core::CorePtr& core, const providers::AcpProvider& provider,
                               const agent::Agent& agent, const run::Task& task, const EnvPairs& extra_env,
                               const turn::TurnInput& input, turn::CancelSignal& stop);

// The sentence a failed setup ends with, the program's standard error tail given for the two
// kinds that close the program first.
std::string acp_failure_note(std::string_view label, const AcpError& error,
                             const std::optional<std::string>& stderr_text,
                             const std::optional<int>& wait_status);

}  // namespace pellakin::acp
