#include "engine/src/chat/event_payloads.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/core/events.hpp"

namespace pellakin::chat {

void queue_message_event(core::EffectBatch& batch, const chat::Message& message) {
  batch.add_event(core::events::message, chat::write_message_json(message));
}

}  // namespace pellakin::chat
