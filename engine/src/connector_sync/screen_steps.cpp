#include "engine/src/connector_sync/screen_steps.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/connector_sync/runtime_call.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::connector {
namespace {

rt::Task<void> post_steps_in_turn(ConnectorState& state, int64_t task_id, int posts) {
  for (int i = 0; i < posts; ++i) {
    auto built = screen_steps_json(*state.core, task_id);
    if (!built || built->steps == 0) co_return;
    auto raced = rt::race(post_runtime(state, "runtime/computer", std::move(built->body)),
                          rt::sleep_for(std::chrono::seconds(5)));
    auto done = co_await std::move(raced);
    if (done.index() != 0 || !std::get<0>(done) || std::get<0>(done)->is_null()) co_return;
    auto logs = state.core->computer.run_logs;
    std::lock_guard lock(logs->mutex);
    auto it = logs->by_task.find(task_id);
    if (it == logs->by_task.end()) co_return;
    auto& steps = it->second.steps;
    steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(std::min(built->steps, steps.size())));
  }
}

}  // namespace

bool has_screen_steps(core::Core& core, int64_t task_id) {
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  auto it = logs->by_task.find(task_id);
  return it != logs->by_task.end() && !it->second.steps.empty();
}

std::optional<ScreenStepsBody> screen_steps_json(core::Core& core, int64_t task_id) {
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  auto it = logs->by_task.find(task_id);
  if (it == logs->by_task.end()) return std::nullopt;
  const auto& log = it->second;
  Json actions = Json::array();
  for (const auto& step : log.steps) {
    Json a = Json::object();
    a["seq"] = step.seq;
    a["at"] = step.at;
    a["tool"] = step.tool;
    a["app"] = step.app;
    a["target"] = step.target;
    a["outcome"] = step.outcome;
    a["detail"] = step.detail;
    a["thumb"] = step.thumb ? Json(*step.thumb) : Json(nullptr);
    actions.push_back(std::move(a));
  }
  ScreenStepsBody out;
  out.steps = log.steps.size();
  out.body = Json::object();
  out.body["run_id"] = log.run_id;
  out.body["attempt"] = log.attempt;
  out.body["check"] = false;
  out.body["actions"] = std::move(actions);
  return out;
}

rt::Task<void> post_screen_steps(ConnectorState& state, int64_t task_id, int posts) {
  if (!state.transport) co_return;
  auto raced = rt::race(post_steps_in_turn(state, task_id, posts), rt::sleep_for(std::chrono::seconds(3)));
  co_await std::move(raced);
}

}  // namespace pellakin::connector
