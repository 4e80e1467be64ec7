#pragma once
// Changes to chat items the owner makes after the fact: the text of a task still waiting in the
// queue, and the emoji reaction on a message.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/chat/message.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::chat {

// The only reactions accepted, compared byte for byte.
inline constexpr std::array<std::string_view, 6> REACTIONS = {
    "\xF0\x9F\x91\x8D", "\xF0\x9F\x91\x8E", "\xE2\x9D\xA4\xEF\xB8\x8F",
    "\xF0\x9F\x98\x82", "\xF0\x9F\x8E\x89", "\xF0\x9F\x99\x8F",
};

// Rewrites a queued task's prompt and its user message (trimmed, secrets masked) in one
// transaction, then announces the message and the task. "Message is empty", "Task is not queued".
Result<run::Task> update_queued_task(core::Core& core, int64_t task_id, std::string_view content);

// Sets (none: clears) the message's reaction; announces nothing. "Unknown reaction",
// "Message not found".
Result<Message> react_to_message(core::Core& core, int64_t message_id, std::optional<std::string_view> emoji);

}  // namespace pellakin::chat
