#include "engine/src/chat/message.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "engine/src/chat/message_fields.hpp"

namespace pellakin::chat {
namespace {

constexpr record::Field<Compaction> compaction_fields[] = {{"before", &Compaction::before}, {"after", &Compaction::after}};
constexpr record::Field<Denial> denial_fields[] = {{"command", &Denial::command}, {"tool", &Denial::tool}};

// Stored side records read back: an object, or the array of their values in declared order.
constexpr record::Field<Compaction> compaction_read[] = {compaction_fields[0].must(), compaction_fields[1].must()};
constexpr record::Field<Denial> denial_read[] = {denial_fields[0].must(), denial_fields[1]};

Result<Compaction> compaction_from(const Json& v) {
  Compaction c;
  auto r = record::json_reader<Compaction>("Compaction", c, compaction_read, json::fields::ArrayForm::every_field).read(v);
  if (!r) return std::unexpected(r.error());
  return c;
}

Status read_denial(const Json& v, Denial& d) {
  return record::json_reader<Denial>("Denial", d, denial_read, json::fields::ArrayForm::every_field).read(v);
}

Result<std::vector<Denial>> read_denials(const Json& v) {
  std::vector<Denial> denials;
  if (auto r = json::fields::read_list(v, denials, read_denial); !r) return std::unexpected(r.error());
  return denials;
}

constexpr record::Field<MessageMeta> meta_fields[] = {
    record::Field<MessageMeta>{"denials",
                               [](const MessageMeta& m) { return record::list_to_json<Denial>(m.denials, denial_fields); }}
        .read_with(record::reads<&MessageMeta::denials, read_denials>),
};

Result<MessageMeta> meta_from(const Json& v) {
  MessageMeta m;
  auto r = record::json_reader<MessageMeta>("MessageMeta", m, meta_fields, json::fields::ArrayForm::trailing_defaults)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return m;
}

template <class T, class F>
Result<T> parse_with(std::string_view text, F&& from) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return from(*v);
}

Json compaction_value(const Compaction& c) { return record::to_json<Compaction>(c, compaction_fields); }

Json meta_value(const MessageMeta& m) { return record::to_json<MessageMeta>(m, meta_fields); }

Json message_attachments(const Message& m) {
  Json attachments = Json::array();
  for (const auto& a : m.attachments) attachments.push_back(attachment_json(a));
  return attachments;
}
Json message_step(const Message& m) { return m.step ? run::step_to_json(*m.step) : Json(nullptr); }
Json message_compaction(const Message& m) { return m.compaction ? compaction_value(*m.compaction) : Json(nullptr); }
Json message_meta(const Message& m) { return m.meta ? meta_value(*m.meta) : Json(nullptr); }

}  // namespace

Result<Compaction> parse_compaction(std::string_view text) { return parse_with<Compaction>(text, compaction_from); }
Result<MessageMeta> parse_message_meta(std::string_view text) { return parse_with<MessageMeta>(text, meta_from); }
std::string write_compaction(const Compaction& c) { return json::write(compaction_value(c)); }

// Step, compaction and meta are read from their stored JSON (columns 7, 9 and 10) by
// map_message_row; the attachments by their own query.
const record::Field<Message> message_fields[message_field_count] = {
    {"id", &Message::id, 0}, {"agentId", &Message::agent_id, 1}, {"role", &Message::role, 2},
    {"content", &Message::content, 3}, {"createdAt", &Message::created_at, 4}, {"reaction", &Message::reaction, 5},
    {"threadId", &Message::thread_id, 6}, {"attachments", &message_attachments}, {"step", &message_step},
    {"replyTo", &Message::reply_to, 8}, {"compaction", &message_compaction}, {"meta", &message_meta},
};

Json write_message_json(const Message& m) { return record::to_json<Message>(m, message_fields); }

}  // namespace pellakin::chat
