// The goals subsystem's entry until that subsystem serves it: no run has a goal yet, so the
// bridge offers no goal tools and every goal tool is refused with the goal tools' own text.
#include <nlohmann/json.hpp>

#include "engine/src/ipc/goal_requests.hpp"

namespace pellakin::ipc {

Result<Json> run_goal_tool(core::Core&, std::string_view op, std::string_view, std::optional<int64_t>, const Json&) {
  if (op == "goal_enabled") return Json(false);
  if (op == "goal_note" || op == "goal_status" || op == "goal_next_item" || op == "goal_item_done" ||
      op == "goal_item_failed" || op == "goal_add_items") {
    return fail("This run has no goal");
  }
  return failf("unknown goal tool: {}", op);
}

}  // namespace pellakin::ipc
