#pragma once
// Branching a chat at one of the agent's answers: a new thread holding copies of the history up
// to that answer, attachments included.
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/chat/thread.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

// The new thread ("Branch of <title>", with a fresh provider session and no workspace). Errors:
// "agent not found", "Unknown thread", "Cannot branch here", "Too many threads" or the database
// error, with nothing changed. An attachment whose file cannot be copied is left out.
Result<Thread> branch_thread(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id,
                             int64_t message_id);

}  // namespace pellakin::chat
