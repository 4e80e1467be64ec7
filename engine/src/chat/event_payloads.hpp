#pragma once
// Publishing stored messages.
#include "engine/src/chat/message.hpp"
#include "engine/src/core/effects.hpp"

namespace pellakin::chat {

// Appends `agent://message` with the message's payload to the batch (published after commit).
void queue_message_event(core::EffectBatch& batch, const chat::Message& message);

}  // namespace pellakin::chat
