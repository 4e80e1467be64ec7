#include "engine/src/approvals/approval.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::approvals {

Json approval_json(const Approval& a) {
  Json o = Json::object();
  o["id"] = a.id;
  o["agentId"] = a.agent_id;
  o["threadId"] = a.thread_id ? Json(*a.thread_id) : Json(nullptr);
  o["kind"] = a.kind;
  o["title"] = a.title;
  o["detail"] = a.detail;
  o["options"] = a.options;
  o["status"] = a.status;
  o["answer"] = a.answer ? Json(*a.answer) : Json(nullptr);
  o["createdAt"] = a.created_at;
  o["resolvedAt"] = a.resolved_at ? Json(*a.resolved_at) : Json(nullptr);
  if (a.command_prefix) o["commandPrefix"] = *a.command_prefix;
  return o;
}

void emit_approval_event(core::Core& core, const Approval& approval) {
  core::emit_event_json(core, core::events::approval, approval_json(approval));
}

}  // namespace pellakin::approvals
