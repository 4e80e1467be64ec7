#include "engine/src/coding_git/approval.hpp"

#include <nlohmann/json.hpp>

namespace pellakin::coding_git {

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

}  // namespace pellakin::coding_git
