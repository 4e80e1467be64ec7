#include "engine/src/goals/goal_hooks_install.hpp"

#include <mutex>

#include "engine/src/core/core.hpp"
#include "engine/src/core/goal_hooks.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_stops.hpp"
#include "engine/src/goals/goal_tables.hpp"

namespace pellakin::goals {

void goal_task_cancelled(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                         int64_t task_id, bool goal_turn) {
  goal_tables(core).owner_tasks.with([&](auto& set) { set.erase(task_id); });
  auto goal = core.with_db([&](sqlite::Database& db) { return find_thread_goal(db, agent_id, thread_id); });
  if (!goal || !*goal || !is_working_status((*goal)->status)) return;
  if (!goal_turn) {
    auto busy = core.with_db([&](sqlite::Database& db) {
      return db.query_value<int64_t>(
          "SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND status IN ('queued', 'running'))",
          agent_id, thread_id);
    });
    if (!busy || busy->value_or(1) != 0) return;  // a failed query counts as busy
  }
  pause_goal(core, **goal, "user", "you removed its next turn from the queue");
  emit_goal_event(core, (*goal)->id);
}

void install_goal_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::GoalHooks hooks;
    hooks.owner_task_queued = [](core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                                 int64_t task_id) { goal_yield_to_user(core, agent_id, thread_id, task_id); };
    hooks.queued_task_cancelled = goal_task_cancelled;
    hooks.agent_stopped = [](core::Core& core, std::string_view agent_id) { stop_goals(core, agent_id, ChatScope::all()); };
    core::set_goal_hooks(hooks);
  });
}

}  // namespace pellakin::goals
