#pragma once
// The routing step of a run: reads the chat's routing state, asks the router for claude agents
// of a known tier, logs every decision (the newest 2000 stay), keeps the chat's state, and in
// the "auto" mode puts the decided model into the run copy of the agent. "off" does nothing.
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/route_turn.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::task_run {

inline constexpr int64_t route_log_kept = 2000;

// The decision, or none when routing is off for the agent.
std::optional<run::RouteDecision> route_run_copy(core::Core& core, const run::Task& task, agent::Agent& run_copy);

}  // namespace pellakin::task_run
