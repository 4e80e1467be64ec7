#pragma once
// The goal tools of a run, as the MCP bridge forwards them over ipc.sock (ops "goal_*").
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/goals/goal_record.hpp"

namespace pellakin::goals {

// The live goal the agent's running task works for; else "This run has no goal".
Result<Goal> find_run_goal(core::Core& core, std::string_view agent_id, std::optional<int64_t> task_id);

// The tool's answer (objects with their keys in byte order) or its refusal. Blocking.
Result<Json> run_goal_tool(core::Core& core, std::string_view op, std::string_view agent_id,
                           std::optional<int64_t> task_id, const Json& request);

}  // namespace pellakin::goals
