#include "engine/src/ipc/goal_requests.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/goals/goal_tools.hpp"
#include "engine/src/ipc/request.hpp"

namespace pellakin::ipc {

Json run_goal_request(core::Core& core, std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return Json{{"error", "invalid request"}};
  return run_goal_request(core, *parsed);
}

Json run_goal_request(core::Core& core, const Json& request) {
  if (!request.is_object()) return Json{{"error", "invalid request"}};
  auto op = request.find("op");
  if (op == request.end() || !op->is_string() || !op->get_ref<const std::string&>().starts_with("goal_"))
    return Json{{"error", "invalid request"}};
  std::string agent;
  if (auto a = request.find("agent"); a != request.end() && a->is_string()) agent = a->get<std::string>();
  std::optional<int64_t> task;
  if (auto t = request.find("task"); t != request.end()) task = json_int64(*t);
  auto value = goals::run_goal_tool(core, op->get<std::string>(), agent, task, request);
  if (!value) return Json{{"error", value.error()}};
  return Json{{"result", std::move(*value)}};
}

}  // namespace pellakin::ipc
