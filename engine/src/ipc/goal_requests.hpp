#pragma once
// The goal tools' requests on ipc.sock (ops beginning "goal_"): the common fields taken out of
// the line and the whole object handed to the goals subsystem's run_goal_tool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::ipc {

// The goals subsystem's entry: the goal tool `op` for the task's goal. Blocking (database work).
Result<Json> run_goal_tool(core::Core& core, std::string_view op, std::string_view agent_id,
                           std::optional<int64_t> task_id, const Json& request);

// The reply object of one goal line: {"result": value} or {"error": text}; a line that is not
// an object with an op beginning "goal_" is "invalid request". Runs on the blocking pool.
Json run_goal_request(core::Core& core, std::string_view line);

}  // namespace pellakin::ipc
