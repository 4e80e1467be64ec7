#include "engine/src/channels/event_payloads.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::channels {

void queue_message_event(core::EffectBatch& batch, const chat::Message& message) {
  batch.add_event(core::events::message, chat::write_message_json(message));
}

void emit_approval_event(core::Core& core, const coding_git::Approval& approval) {
  core::emit_event_json(core, core::events::approval, coding_git::approval_json(approval));
}

}  // namespace pellakin::channels
