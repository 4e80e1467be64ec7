#pragma once
// `duplicate_agent`: a new agent made like another one (provider, model, settings, sidebar place,
// MCP servers, vault grants and, on request, memories), with no history of its own.
#include <string>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

// The copy as stored once every step is done. A step after the creation that fails still leaves
// the copy, and it is announced before the error is given, so the owner sees what exists.
Result<Agent> duplicate_agent(const core::CorePtr& core, const std::string& source_id, bool memories);

Result<dispatch::BlockingJob> duplicate_agent_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::agent
