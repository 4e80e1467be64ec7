#pragma once
// The goal tools' requests on ipc.sock (ops beginning "goal_"): the common fields taken out of
// the line and the whole object handed to the goals' run_goal_tool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::ipc {

// The reply object of one goal line: {"result": value} or {"error": text}; a line that is not
// an object with an op beginning "goal_" is "invalid request". Runs on the blocking pool.
Json run_goal_request(core::Core& core, std::string_view line);
Json run_goal_request(core::Core& core, const Json& request);

}  // namespace pellakin::ipc
