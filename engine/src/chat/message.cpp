#include "engine/src/chat/message.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "engine/src/chat/message_fields.hpp"

namespace pellakin::chat {
namespace {

Result<int64_t> read_i64(const Json& v) {
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) return v.get<int64_t>();
  return fail(json::invalid_type(v, "i64"));
}

Result<std::string> read_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(json::invalid_type(v, "a string"));
}

Result<std::optional<std::string>> read_opt_text(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto t = read_text(v);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<Compaction> compaction_from(const Json& v) {
  Compaction c;
  if (v.is_array()) {
    if (v.size() != 2) return failf("invalid length {}, expected struct Compaction with 2 elements", v.size());
    auto before = read_i64(v[0]);
    if (!before) return std::unexpected(before.error());
    auto after = read_i64(v[1]);
    if (!after) return std::unexpected(after.error());
    return Compaction{*before, *after};
  }
  if (!v.is_object()) return fail(json::invalid_type(v, "struct Compaction"));
  bool have_before = false, have_after = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    int64_t* into = it.key() == "before" ? &c.before : it.key() == "after" ? &c.after : nullptr;
    if (!into) continue;
    auto n = read_i64(it.value());
    if (!n) return std::unexpected(n.error());
    *into = *n;
    (it.key() == "before" ? have_before : have_after) = true;
  }
  if (!have_before) return fail("missing field `before`");
  if (!have_after) return fail("missing field `after`");
  return c;
}

Result<Denial> denial_from(const Json& v) {
  if (v.is_array()) {
    if (v.size() != 2) return failf("invalid length {}, expected struct Denial with 2 elements", v.size());
    auto command = read_text(v[0]);
    if (!command) return std::unexpected(command.error());
    auto tool = read_opt_text(v[1]);
    if (!tool) return std::unexpected(tool.error());
    return Denial{std::move(*command), std::move(*tool)};
  }
  if (!v.is_object()) return fail(json::invalid_type(v, "struct Denial"));
  Denial d;
  bool have_command = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "command") {
      auto t = read_text(it.value());
      if (!t) return std::unexpected(t.error());
      d.command = std::move(*t);
      have_command = true;
    } else if (it.key() == "tool") {
      auto t = read_opt_text(it.value());
      if (!t) return std::unexpected(t.error());
      d.tool = std::move(*t);
    }
  }
  if (!have_command) return fail("missing field `command`");
  return d;
}

Result<std::vector<Denial>> denials_from(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<Denial> out;
  for (const auto& item : v) {
    auto d = denial_from(item);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

Result<MessageMeta> meta_from(const Json& v) {
  if (v.is_array()) {
    if (v.size() > 1) return failf("invalid length {}, expected struct MessageMeta with 1 element", v.size());
    if (v.empty()) return MessageMeta{};
    auto d = denials_from(v[0]);
    if (!d) return std::unexpected(d.error());
    return MessageMeta{std::move(*d)};
  }
  if (!v.is_object()) return fail(json::invalid_type(v, "struct MessageMeta"));
  MessageMeta m;
  if (auto it = v.find("denials"); it != v.end()) {
    auto d = denials_from(*it);
    if (!d) return std::unexpected(d.error());
    m.denials = std::move(*d);
  }
  return m;
}

template <class T, class F>
Result<T> parse_with(std::string_view text, F&& from) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return from(*v);
}

constexpr record::Field<Compaction> compaction_fields[] = {{"before", &Compaction::before}, {"after", &Compaction::after}};
constexpr record::Field<Denial> denial_fields[] = {{"command", &Denial::command}, {"tool", &Denial::tool}};

Json compaction_value(const Compaction& c) { return record::to_json<Compaction>(c, compaction_fields); }

Json meta_value(const MessageMeta& m) {
  Json denials = Json::array();
  for (const auto& d : m.denials) denials.push_back(record::to_json<Denial>(d, denial_fields));
  Json o = Json::object();
  o["denials"] = std::move(denials);
  return o;
}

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
    {"id", &Message::id, 0},
    {"agentId", &Message::agent_id, 1},
    {"role", &Message::role, 2},
    {"content", &Message::content, 3},
    {"createdAt", &Message::created_at, 4},
    {"reaction", &Message::reaction, 5},
    {"threadId", &Message::thread_id, 6},
    {"attachments", &message_attachments},
    {"step", &message_step},
    {"replyTo", &Message::reply_to, 8},
    {"compaction", &message_compaction},
    {"meta", &message_meta},
};

Json write_message_json(const Message& m) { return record::to_json<Message>(m, message_fields); }

}  // namespace pellakin::chat
