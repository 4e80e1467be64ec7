#include "engine/src/ipc/stand_ins.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/ipc/request.hpp"

namespace pellakin::ipc {
namespace {

// The engine's text for whatever this build does not have yet (its commands say the same).
constexpr std::string_view not_built = "Not available yet";

std::string stand_in_error(std::string_view text) {
  Json reply = Json::object();
  reply["error"] = text;
  return json::write(reply);
}

std::string result_reply(Json value) {
  Json reply = Json::object();
  reply["result"] = std::move(value);
  return json::write(reply);
}

bool text_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string();
}

bool integer_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && json_int64(*it).has_value();
}

// The fields of the memory and Telegram requests: `agent`, and per op `id`, `text`, `content`.
bool reads_as_agent_op(std::string_view op, const Json& o) {
  if (!text_member(o, "agent")) return false;
  if (op == "memory_update") return integer_member(o, "id") && text_member(o, "text");
  if (op == "memory_forget") return integer_member(o, "id");
  if (op == "telegram_post") {
    auto path = o.find("path");
    return text_member(o, "content") && (path == o.end() || path->is_null() || path->is_string());
  }
  return true;
}

bool one_of(std::string_view op, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (op == n) return true;
  return false;
}

}  // namespace

std::optional<std::string> stand_in_reply(std::string_view op, const Json& request, bool reads_as_computer) {
  if (op == "computer") {
    if (!reads_as_computer) return std::nullopt;
    return stand_in_error("Computer use is off for this agent");
  }
  if (one_of(op, {"channel_post", "channel_history", "create_agent", "send_file"})) return stand_in_error(not_built);
  if (one_of(op, {"memory_update", "memory_forget", "telegram_post", "telegram_enabled"})) {
    if (!request.is_object() || !reads_as_agent_op(op, request)) return stand_in_error("invalid request");
    if (op == "telegram_enabled") return result_reply(Json(false));
    if (op == "telegram_post") return stand_in_error("Telegram is not set up for this agent");
    return stand_in_error(not_built);
  }
  if (op == "swarm_enabled") return result_reply(Json(false));
  if (one_of(op, {"swarm_spawn", "swarm_status", "swarm_integrate"})) return stand_in_error(not_built);
  return std::nullopt;
}

}  // namespace pellakin::ipc
