#include "engine/src/coding_git/message.hpp"

#include <nlohmann/json.hpp>

namespace pellakin::coding_git {
namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json attachment_json(const Attachment& a) {
  Json o = Json::object();
  o["id"] = a.id;
  o["agentId"] = a.agent_id;
  o["messageId"] = or_null(a.message_id);
  o["name"] = a.name;
  o["mime"] = a.mime;
  o["size"] = a.size;
  o["kind"] = a.kind;
  o["createdAt"] = a.created_at;
  return o;
}

Json write_message_json(const Message& m) {
  Json o = Json::object();
  o["id"] = m.id;
  o["agentId"] = m.agent_id;
  o["role"] = m.role;
  o["content"] = m.content;
  o["createdAt"] = m.created_at;
  o["reaction"] = or_null(m.reaction);
  o["threadId"] = or_null(m.thread_id);
  Json attachments = Json::array();
  for (const auto& a : m.attachments) attachments.push_back(attachment_json(a));
  o["attachments"] = std::move(attachments);
  if (m.step) {
    Json step = Json::object();
    step["kind"] = m.step->kind;
    step["name"] = m.step->name;
    step["status"] = m.step->status;
    step["durationMs"] = or_null(m.step->duration_ms);
    step["parentId"] = or_null(m.step->parent_id);
    o["step"] = std::move(step);
  } else {
    o["step"] = nullptr;
  }
  o["replyTo"] = or_null(m.reply_to);
  if (m.compaction) {
    o["compaction"] = Json{{"before", m.compaction->before}, {"after", m.compaction->after}};
  } else {
    o["compaction"] = nullptr;
  }
  if (m.meta) {
    Json denials = Json::array();
    for (const auto& d : m.meta->denials) {
      Json denial = Json::object();
      denial["command"] = d.command;
      denial["tool"] = or_null(d.tool);
      denials.push_back(std::move(denial));
    }
    o["meta"] = Json{{"denials", std::move(denials)}};
  } else {
    o["meta"] = nullptr;
  }
  return o;
}

}  // namespace pellakin::coding_git
