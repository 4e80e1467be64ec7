#pragma once
// One turn's conversation with the agent up to its answer: `initialize`, resuming the saved
// session or creating one, the session options, and the prompt.
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "engine/src/acp/acp_client.hpp"
#include "engine/src/turn/turn_request.hpp"

namespace pellakin::acp {

// The params of `initialize`: version 1, text-file reading and writing, no terminal.
Json initialize_params();

// Stores the id on the client and saves it as the provider session of the chat or agent.
void acp_set_session_id(AcpClient& client, std::string id);

// The result of `session/prompt`, or the failure of the first request that failed.
rt::Task<AcpResult<Json>> acp_session_setup(AcpClient& client, const std::optional<std::string>& preamble,
                                            const turn::TurnInput& input, CancelSignal* stop);

}  // namespace pellakin::acp
