#include "engine/src/goals/goal_timers.hpp"

#include <algorithm>
#include <chrono>

#include "base/core/clock.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_record.hpp"
#include "engine/src/goals/goal_stops.hpp"
#include "engine/src/goals/goal_tables.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/run/child_guard.hpp"

namespace pellakin::goals {
namespace {

rt::Task<void> iteration_timer(core::CorePtr core, int64_t task_id, GoalTimer timer, rt::StopSignalPtr abort) {
  auto raced = rt::race(abort->wait(), rt::sleep_for(std::chrono::milliseconds(std::max<int64_t>(timer.ms, 0))));
  auto which = co_await std::move(raced);
  if (which.index() == 0) co_return;  // aborted
  auto running = core->with_db([&](sqlite::Database& db) {
    return db.query_value<int64_t>("SELECT status = 'running' FROM tasks WHERE id = ?1", task_id);
  });
  if (!running || !*running || **running == 0) co_return;
  goal_tables(*core).stop_reasons.with([&](auto& map) { map[task_id] = timer.label; });
  run::stop_task_run(*core, task_id);
}

}  // namespace

GoalTimer goal_timer_length(int64_t max_wall_minutes, int64_t iteration_minutes, int64_t active_ms) {
  const int64_t remaining = max_wall_minutes * 60000 - active_ms;
  const int64_t cap = iteration_minutes * 60000;
  if (remaining < cap) return GoalTimer{std::max<int64_t>(remaining, 0), "wall"};
  return GoalTimer{cap, "iteration"};
}

void start_goal_timers(const core::CorePtr& core, const run::Task& task) {
  if (task.source == "voice") {
    goal_yield_to_user(*core, task.agent_id, task.thread_id, task.id);
    return;
  }
  if (!task.goal_id) return;
  auto goal = core->with_db([&](sqlite::Database& db) { return find_thread_goal(db, task.agent_id, task.thread_id); });
  if (!goal || !*goal || (*goal)->id != *task.goal_id) return;
  Goal g = std::move(**goal);
  if (g.status == "paused") return;
  if (g.status == "waiting") {
    core->with_db([&](sqlite::Database& db) {
      (void)db.execute(
          "UPDATE goals SET status = 'running', waiting = NULL, resumed_at = COALESCE(resumed_at, ?2) WHERE id = ?1",
          g.id, now_unix_ms());
    });
    emit_goal_event(*core, g.id);
  }
  const GoalTimer timer = goal_timer_length(g.max_wall_minutes, g.iteration_minutes, g.active_ms);
  auto abort = rt::StopSignal::create();
  // A handle already there is let go, not aborted.
  goal_tables(*core).iteration_timers.with([&](auto& map) { map[task.id] = abort; });
  rt::spawn(iteration_timer(core, task.id, timer, abort));
}

}  // namespace pellakin::goals
