#pragma once
// What follows a goal's counted run, on its own task: the goal's check command, its reviewer,
// then the goal ended, paused, parked while the chat is busy, or its next turn queued.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/goals/goal_facts.hpp"

namespace pellakin::task_run {

struct GoalStepInput {
  agent::Agent agent;
  std::string facts;  // the iteration's FACTS; the step adds its check lines
  std::string claim;  // the agent's last answer of the run
  std::optional<goals::GoalRunInfo::FailedCheck> run_check;
  int64_t goal_id = 0;
  int64_t task_id = 0;
};

// Starts the step and returns at once; the step reads the goal afresh.
void spawn_goal_step(core::CorePtr core, GoalStepInput input);

}  // namespace pellakin::task_run
