#pragma once
// Publishing stored messages and approvals.
#include "engine/src/coding_git/approval.hpp"
#include "engine/src/chat/message.hpp"
#include "engine/src/core/effects.hpp"

namespace pellakin::core {
struct Core;
}

namespace pellakin::channels {

// Appends `agent://message` with the message's payload to the batch (published after commit).
void queue_message_event(core::EffectBatch& batch, const chat::Message& message);

// Publishes `agent://approval` at once: trace hook, assistant hook, then the event sink. Call
// after the caller's transaction committed and its lock was released.
void emit_approval_event(core::Core& core, const coding_git::Approval& approval);

}  // namespace pellakin::channels
