#pragma once
// The chat's side of steering: the checks, the chat's running task and the message stored once
// in the transcript before it is written into that task's program or queued behind it.
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

// "content must not be blank", "agent not found", "Unknown thread" or a database error, with
// nothing stored; otherwise the message is in the chat (titling it while its title is
// automatic) and the answer is the chat's running task with the lowest id, if any.
Result<std::optional<int64_t>> store_steer_message(core::Core& core, const std::string& agent_id,
                                                   const std::string& content, std::optional<int64_t> thread_id);

}  // namespace pellakin::chat
