#include "engine/src/chat/event_payloads.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::chat {

void queue_message_event(core::EffectBatch& batch, const chat::Message& message) {
  batch.add_event(core::events::message, chat::write_message_json(message));
}

void emit_message_deleted(core::Core& core, int64_t message_id, std::string_view agent_id,
                          std::optional<int64_t> thread_id) {
  Json payload = Json::object();
  payload["id"] = message_id;
  payload["agentId"] = agent_id;
  payload["threadId"] = thread_id ? Json(*thread_id) : Json(nullptr);
  core::emit_event_json(core, core::events::message_deleted, payload);
}

}  // namespace pellakin::chat
