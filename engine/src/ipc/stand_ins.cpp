#include "engine/src/ipc/stand_ins.hpp"

#include <nlohmann/json.hpp>


namespace pellakin::ipc {
namespace {

std::string stand_in_error(std::string_view text) {
  Json reply = Json::object();
  reply["error"] = text;
  return json::write(reply);
}

}  // namespace

std::optional<std::string> stand_in_reply(std::string_view op, bool reads_as_computer) {
  if (op == "computer") {
    if (!reads_as_computer) return std::nullopt;
    return stand_in_error("Computer use is off for this agent");
  }
  return std::nullopt;
}

}  // namespace pellakin::ipc
