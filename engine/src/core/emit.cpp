#include "engine/src/core/emit.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/core/core.hpp"
#include "engine/src/core/events.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::core {
namespace {

void to_sink(Core& core, std::string_view name, Json payload) {
  if (core.event_sink) core.event_sink(name, std::move(payload));
}

void run_hooks(Core& core, std::string_view name, const Json& payload) {
  trace_event_hook(core, name, payload);
  assistant_progress_hook(core, name, payload);
  computer_activity_hook(core, name, payload);
}

}  // namespace

void emit_event_json(Core& core, std::string_view name, const Json& payload) {
  run_hooks(core, name, payload);
  to_sink(core, name, payload);
}

void emit_event_json(Core& core, std::string_view name, Json&& payload) {
  run_hooks(core, name, payload);
  to_sink(core, name, std::move(payload));
}

void emit_agent_message(Core& core, Json message) {
  assistant_progress_hook(core, events::message, message);
  to_sink(core, events::message, std::move(message));
}

Json usage_hold_value(const UsageHold& h) {
  Json o = Json::object();
  o["agentId"] = h.agent_id;
  o["threadId"] = h.thread_id ? Json(*h.thread_id) : Json(nullptr);
  o["taskId"] = h.task_id;
  o["provider"] = h.provider;
  o["model"] = h.model ? Json(*h.model) : Json(nullptr);
  o["resetsAt"] = h.resets_at ? Json(*h.resets_at) : Json(nullptr);
  o["reason"] = h.reason;
  o["waiting"] = h.waiting;
  o["cause"] = h.cause;
  return o;
}

void emit_usage_hold(Core& core) {
  // The map is keyed by task id, so the copy is already in task order.
  auto holds = core.usage_holds.snapshot();
  Json list = Json::array();
  for (const auto& [task_id, h] : holds) list.push_back(usage_hold_value(h));
  assistant_progress_hook(core, events::usage_hold, list);
  to_sink(core, events::usage_hold, std::move(list));
}

void emit_computer_cursor(Core& core, const agent::AgentCursor& cursor) {
  core.computer.last_cursor.with([&](auto& last) { last = cursor; });
  Json payload = agent::agent_cursor_value(cursor);
  assistant_progress_hook(core, events::computer_cursor, payload);
  to_sink(core, events::computer_cursor, std::move(payload));
}

void release_computer_owner(Core& core, std::string_view agent_id) {
  bool owned = core.computer.owner.with([&](std::optional<std::string>& owner) {
    if (!owner || *owner != agent_id) return false;
    owner.reset();
    return true;
  });
  if (!owned) return;
  if (auto overlay = core.computer.overlay.snapshot()) {
    rt::submit_blocking([overlay = std::move(overlay)] { overlay->hide(); });
  }
  agent::AgentCursor hide;
  hide.agent_id = std::string(agent_id);
  hide.action = "hide";
  hide.seq = core.computer.cursor_seq.fetch_add(1) + 1;
  hide.approximate = true;
  emit_computer_cursor(core, hide);
}

void emit_computer_active(Core& core, std::string_view agent_id, bool active) {
  Json payload = Json::object();
  payload["active"] = active;
  payload["agentId"] = std::string(agent_id);
  assistant_progress_hook(core, events::computer_active, payload);
  to_sink(core, events::computer_active, std::move(payload));
}

}  // namespace pellakin::core
