#pragma once
// One turn of an agent whose provider is an OpenAI-style endpoint: the conversation is rebuilt
// from the agent's stored messages, sent with the persona and memories as the system message,
// and the streamed answer goes into the run's chat. The entry point of the provider turn for
// endpoint providers.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/memory/memory_rows.hpp"
#include "engine/src/providers/provider_spec.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/endpoint/endpoint_exchange.hpp"
#include "engine/src/turn/endpoint/endpoint_request.hpp"

namespace pellakin::turn {

struct EndpointTurnInput {
  std::string message;     // the text of this turn, sent as the last user message
  bool no_update = false;  // a routine run that may answer "[[no-update]]"
};

inline constexpr std::size_t endpoint_history_rows = 29;

// "done", "failed" or "cancelled". The arguments are borrowed: the caller awaits the turn. Every failure has been posted as a system note in the run's
// chat before it returns.
rt::Task<std::string> endpoint_turn(const core::CorePtr& core, const providers::EndpointProvider& provider,
                                    const agent::Agent& agent, const run::Task& task, const EndpointTurnInput& input,
                                    CancelSignal& cancel);

// The messages sent, in order: the system text (when there is one), the stored history, the
// turn's message.
std::vector<ChatMessage> endpoint_conversation(core::Core& core, const agent::Agent& agent, const run::Task& task,
                                               std::string_view message);

// The essential memories of an agent under the heading "Memories", or nothing; those a walled
// run wrote whose reach this run exceeds (`within` says no) come after as that run's quoted notes.
std::optional<std::string> endpoint_memory_block(core::Core& core, std::string_view agent_id,
                                                 const memory::WriterWithin& within);

}  // namespace pellakin::turn
