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
// {"run_id", "attempt", "check", "actions"} of the task's oldest recorded steps (at most 20,
// none past a step that still waits for its thumbnail unless `all`), how many and the last
// one's seq; none when the task has no record.
struct ScreenStepsBody {
  Json body;
  std::size_t steps = 0;
  std::optional<uint32_t> last_seq;
};
std::optional<ScreenStepsBody> screen_steps_json(core::Core& core, int64_t task_id, bool check = false,
                                                 bool all = false);

// Asks the service to confirm the run's next action, its unreported steps with the question
// (at most 5 s): the reply's data, none without an answer. The steps sent go once it answers.
rt::Task<std::optional<Json>> confirm_screen_steps(core::CorePtr core, int64_t task_id);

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
