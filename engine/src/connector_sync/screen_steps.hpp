#pragma once
// The computer-use steps of a handed-over run, posted to runtime/computer.
#include <cstdint>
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

}  // namespace pellakin::connector
