#include "engine/src/approvals/heavy_build_lock_request.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/dispatch_args/request_members.hpp"

namespace pellakin::approvals {
namespace {

constexpr std::string_view take_op = "heavy_build_take";
constexpr std::string_view give_back_op = "heavy_build_give_back";

Json error_value(std::string text) { return Json{{"error", std::move(text)}}; }

}  // namespace

bool is_heavy_build_op(std::string_view op) { return op == take_op || op == give_back_op; }

Json heavy_build_take_request(std::string_view tool_use_id, std::string_view session_id) {
  return Json{{"op", std::string(take_op)}, {"tool_use_id", std::string(tool_use_id)},
              {"session_id", std::string(session_id)}};
}

Json heavy_build_give_back_request(std::string_view tool_use_id) {
  return Json{{"op", std::string(give_back_op)}, {"tool_use_id", std::string(tool_use_id)}};
}

Json answer_heavy_build_request(const Json& request, std::optional<int> peer, const HeavyBuildLock& lock) {
  const std::string op = request.value("op", "");
  dispatch::RequestMembers members(request, op);
  auto tool_use_id = members.text("tool_use_id");
  if (!tool_use_id) return error_value(tool_use_id.error());
  if (op == give_back_op) {
    lock.release(*tool_use_id);
    return Json{{"result", Json::object()}};
  }
  auto session_id = members.text("session_id");
  if (!session_id) return error_value(session_id.error());
  // Without a peer the lock is kept by its age alone.
  HeavyBuildOwner owner = peer ? heavy_build_owner_of(*peer) : HeavyBuildOwner{};
  bool held = lock.try_take(*tool_use_id, *session_id, owner) == HeavyBuildTry::held;
  return Json{{"result", Json{{"held", held}}}};
}

Json answer_heavy_build_request(const Json& request, std::optional<int> peer) {
  auto path = heavy_build_lock_path();
  if (!path) return request.value("op", "") == take_op ? Json{{"result", Json{{"held", false}}}}
                                                       : Json{{"result", Json::object()}};
  return answer_heavy_build_request(request, peer, HeavyBuildLock(*path));
}

HeavyBuildTry read_heavy_build_take(const Result<Json>& result) {
  if (result && result->is_object()) {
    auto held = result->find("held");
    if (held != result->end() && held->is_boolean() && held->get<bool>()) return HeavyBuildTry::held;
  }
  return HeavyBuildTry::go_ahead;
}

}  // namespace pellakin::approvals
