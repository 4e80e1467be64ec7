#include "engine/src/run/cancelled_task.hpp"

#include <mutex>

#include "engine/src/core/effects.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/goal_hooks.hpp"
#include "engine/src/core/prompt_marks.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/task_event.hpp"

namespace pellakin::run {

sqlite::Result<std::optional<int64_t>> held_card(sqlite::Database& db, int64_t task_id) {
  return db.query_value<int64_t>("SELECT held_for FROM tasks WHERE id = ?1 AND status = 'cancelled' AND held_for > 0",
                                 task_id);
}

void release_cancelled_task(core::Core& core, const Task& task, bool announce, GoalReport goal) {
  {
    std::lock_guard lock(core.prompt_task_ids.lock);
    core.prompt_task_ids.ids.erase(task.id);
  }
  if (announce) emit_task_event(core, task);
  // The owner's word it waited for is asked no more: its card goes with it.
  auto card = core.with_db([&](sqlite::Database& db) { return held_card(db, task.id); });
  if (card && *card) core::report_held_card_dropped(core, **card);

  bool hold_removed = core.usage_holds.with([&](auto& holds) { return holds.erase(task.id) > 0; });
  release_waiting_task(core, task.id);
  forget_task_state(core, task.id);
  core::forget_task_effort(core.task_effort_overrides, task.id);
  if (hold_removed) core::emit_usage_hold(core);
  // Once all of it is gone: a capped gate may now hand the freed place on, and a held turn no
  // longer waits (a wake-up without either costs one loop check).
  core::wake_agent_loop(core, task.agent_id);
  if (task.thread_id) {
    core::report_channel_task_cancel(core, task.id);
    core::report_workflow_task_end(core, task.id, task.thread_id, "cancelled");
    core::report_thread_task_cancel(core, task.agent_id, *task.thread_id, task.id);
  }
  core::report_telegram_task_cancel(core, task.id);
  if (goal == GoalReport::told) {
    core::report_queued_task_cancelled(core, task.agent_id, task.thread_id, task.id, task.source == "goal");
  }
}

}  // namespace pellakin::run
