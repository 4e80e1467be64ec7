#pragma once
// The start of a goal run: a voice task gives way to the owner, a waiting goal runs again, and
// the run gets a timer that stops it at the goal's iteration cap or its remaining wall time.
#include <cstdint>
#include <string>

#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::goals {

struct GoalTimer {
  int64_t ms = 0;
  std::string label;  // "wall" or "iteration"
};
// The timer a run of the goal gets with that much active time used.
GoalTimer goal_timer_length(int64_t max_wall_minutes, int64_t iteration_minutes, int64_t active_ms);

void start_goal_timers(const core::CorePtr& core, const run::Task& task);

}  // namespace pellakin::goals
