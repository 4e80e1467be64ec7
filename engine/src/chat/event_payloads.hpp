#pragma once
// Publishing stored messages.
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/src/chat/message.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/core/effects.hpp"

namespace pellakin::chat {

// Appends `agent://message` with the message's payload to the batch (published after commit).
void queue_message_event(core::EffectBatch& batch, const chat::Message& message);

// "agent://message_deleted" {id, agentId, threadId}: the message left that chat (thread none:
// the main chat). Call without the database lock.
void emit_message_deleted(core::Core& core, int64_t message_id, std::string_view agent_id,
                          std::optional<int64_t> thread_id);

}  // namespace pellakin::chat
