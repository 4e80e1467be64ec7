#pragma once
// The agent of a chat command together with the folder that chat works in, with the checks
// every chat, coding and git command makes first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::coding_git {

struct AgentThreadContext {
  agent::Agent agent;
  std::string folder;
};

// "agent not found", "Unknown thread" (not the agent's, hidden or a channel thread), a database
// error, or "Workspace not found" when the chat's folder is not an existing directory.
Result<AgentThreadContext> agent_thread_context(core::Core& core, const std::string& agent_id,
                                                std::optional<int64_t> thread_id);

// The chat a command names: its agent, and its thread (none: the main chat).
using ChatArgs = dispatch::AgentThreadRequest;

// agent_thread_context off the asynchronous threads.
rt::Task<Result<AgentThreadContext>> chat_context(core::CorePtr core, ChatArgs chat);

}  // namespace pellakin::coding_git
