#pragma once
// `duplicate_agent`: a new agent made like another one (provider, model, settings, sidebar place,
// MCP servers, vault grants and, on request, memories), with no history of its own.
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

// The copy as stored once every step is done. A step after the creation that fails still leaves
// the copy, and it is announced before the error is given, so the owner sees what exists.
Result<Agent> duplicate_agent(const core::CorePtr& core, const std::string& source_id, bool memories);

struct DuplicateAgentRequest {
  std::string id;
  bool memories = false;
};
inline constexpr auto duplicate_agent_args = dispatch::arg_fields<DuplicateAgentRequest>({
    dispatch::arg<&DuplicateAgentRequest::id>("id", dispatch::TextUse::system),
    dispatch::arg<&DuplicateAgentRequest::memories>("memories", dispatch::ArgNeed::optional),
});
Result<dispatch::BlockingJob> duplicate_agent_command(const dispatch::CommandContext& ctx, DuplicateAgentRequest r);

}  // namespace pellakin::agent
