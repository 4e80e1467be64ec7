#pragma once
// Deleting one message of a chat with its attachments, unless a run may still use it.
#include <cstdint>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

// "Unknown message" (also for channel and hidden chats), "Message is in use" while its task is
// queued or running or a run of its chat started at or before it, or the database error. The
// files go after the commit; "agent://message_deleted" announces it.
Status delete_message(core::Core& core, int64_t message_id);

}  // namespace pellakin::chat
