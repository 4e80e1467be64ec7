#pragma once
// `duplicate_agent`: a new agent made like another one (provider, model, settings, sidebar place,
// MCP servers, vault grants and, on request, memories), with no history of its own.
#include <string>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::dispatch {

// The copy as stored once every step is done. A step after the creation that fails still leaves
// the copy, and it is announced before the error is given, so the owner sees what exists.
Result<agent::Agent> duplicate_agent(const core::CorePtr& core, const std::string& source_id, bool memories);

Result<BlockingJob> duplicate_agent_command(const CommandContext& ctx, const Args& a);

}  // namespace pellakin::dispatch
