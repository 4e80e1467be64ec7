#include "engine/src/ipc/stand_ins.hpp"

#include <nlohmann/json.hpp>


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

bool one_of(std::string_view op, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (op == n) return true;
  return false;
}

}  // namespace

std::optional<std::string> stand_in_reply(std::string_view op, bool reads_as_computer) {
  if (op == "computer") {
    if (!reads_as_computer) return std::nullopt;
    return stand_in_error("Computer use is off for this agent");
  }
  if (op == "swarm_enabled") return result_reply(Json(false));
  if (one_of(op, {"swarm_spawn", "swarm_status", "swarm_integrate"})) return stand_in_error(not_built);
  return std::nullopt;
}

}  // namespace pellakin::ipc
