#pragma once
// The computer-use steps of a handed-over run, posted to runtime/computer.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/connector/connector_state.hpp"

namespace pellakin::connector {

bool has_screen_steps(core::Core& core, int64_t task_id);
// {"run_id", "attempt", "check", "actions"} of the task's recorded steps and how many there
// are; none when the task has no record.
struct ScreenStepsBody {
  Json body;
  std::size_t steps = 0;
};
std::optional<ScreenStepsBody> screen_steps_json(core::Core& core, int64_t task_id);

// Up to `posts` posts of the task's steps, each taken steps pruned; the whole bounded by 3 s.
rt::Task<void> post_screen_steps(ConnectorState& state, int64_t task_id, int posts);

// While handed-over runs work the screen, their recent steps go to the service at most every
// 10 s per task, through the connector's shared client. One pass at `now`; `last_report` keeps
// when each task was last reported (first seen counts as reported).
using ScreenReportTimes = std::map<int64_t, std::chrono::steady_clock::time_point>;
rt::Task<void> computer_report_tick(core::CorePtr core, ScreenReportTimes& last_report,
                                    std::chrono::steady_clock::time_point now);
// The pass once a second, for the life of the runner.
rt::Task<void> computer_report_loop(core::CorePtr core);

}  // namespace pellakin::connector
