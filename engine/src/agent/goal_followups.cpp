#include "engine/src/agent/goal_followups.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/core/clock.hpp"
#include "base/sqlite/column.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/cancelled_task.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::agent {

void cancel_goal_followups(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id) {
  auto cancelled = core.with_db([&](sqlite::Database& db) {
    std::vector<run::Task> out;
    auto st = db.query(fmt::format("UPDATE tasks SET status = 'cancelled' WHERE agent_id = ?1 AND thread_id IS ?2 "
                                   "AND status = 'queued' AND source IN ('goal', 'continue') RETURNING {}",
                                   run::TASK_COLUMNS),
                       agent_id, thread_id);
    if (!st) return out;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      if (auto task = run::map_task_row(*st)) out.push_back(std::move(*task));
    }
    return out;
  });
  // The goal is the one stopping or pausing: it is not told of its own turns.
  for (const auto& task : cancelled) run::release_cancelled_task(core, task, true, run::GoalReport::not_told);
}

Status set_goal_status(core::Core& core, int64_t goal_id, std::string_view status, std::string_view reason,
                       const std::optional<std::string>& detail) {
  const int64_t now = now_unix_ms();
  auto set = core.with_db([&](sqlite::Database& db) {
    return db.execute(
        "UPDATE goals SET status = ?2, reason = ?3, detail = COALESCE(?4, detail), waiting = NULL, "
        "active_ms = active_ms + CASE WHEN resumed_at IS NULL THEN 0 ELSE MAX(0, ?5 - resumed_at) END, "
        "resumed_at = NULL, "
        "ended_at = CASE WHEN ?2 IN ('running', 'waiting', 'paused') THEN ended_at ELSE ?5 END WHERE id = ?1",
        goal_id, status, reason, detail, now);
  });
  if (!set) return fail(set.error().message);
  return {};
}

}  // namespace pellakin::agent
