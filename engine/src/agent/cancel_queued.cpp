#include "engine/src/agent/cancel_queued.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/sqlite/column.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/core/prompt_marks.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/goal_hooks.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/run/task_event.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::agent {

Status cancel_queued_task(core::Core& core, int64_t task_id) {
  auto cancelled = core.with_db([&](sqlite::Database& db) -> Result<run::Task> {
    static const std::string sql = fmt::format(
        "UPDATE tasks SET status = 'cancelled' WHERE id = ?1 AND status = 'queued' RETURNING {}", run::TASK_COLUMNS);
    auto st = db.cached(sql);
    if (!st) return fail(st.error().message);
    auto task = run::query_row_task(**st, task_id);
    if (!task) return fail(is_no_rows(task.error()) ? std::string("Task is not queued") : task.error().message);
    return std::move(*task);
  });
  if (!cancelled) return std::unexpected(cancelled.error());
  release_cancelled_task(core, *cancelled, true);
  return {};
}

void release_cancelled_task(core::Core& core, const run::Task& task, bool announce) {
  {
    std::lock_guard lock(core.prompt_task_ids.lock);
    core.prompt_task_ids.ids.erase(task.id);
  }
  // A capped gate may now hand the freed place on; a wake-up without a cap costs one loop check.
  core::wake_agent_loop(core, task.agent_id);
  if (announce) run::emit_task_event(core, task);
  // The owner's word it waited for is asked no more: its card goes with it.
  approvals::expire_held_card(core, task.id);

  bool hold_removed = core.usage_holds.with([&](auto& holds) { return holds.erase(task.id) > 0; });
  run::release_waiting_task(core, task.id);
  run::forget_task_state(core, task.id);
  core::forget_task_effort(core.task_effort_overrides, task.id);
  if (hold_removed) {
    core::emit_usage_hold(core);
    core::wake_agent_loop(core, task.agent_id);
  }
  if (task.thread_id) {
    core::report_channel_task_cancel(core, task.id);
    core::report_workflow_task_end(core, task.id, task.thread_id, "cancelled");
  }
  core::report_telegram_task_cancel(core, task.id);
  core::report_queued_task_cancelled(core, task.agent_id, task.thread_id, task.id, task.source == "goal");
}

void cancel_agent_queued_tasks(core::Core& core, std::string_view agent_id, std::optional<int64_t> spare) {
  auto ids = core.with_db([&](sqlite::Database& db) {
    return sqlite::query_column<int64_t>(db, "SELECT id FROM tasks WHERE agent_id = ?1 AND status = 'queued'", agent_id)
        .value_or(std::vector<int64_t>());
  });
  for (int64_t id : ids) {
    if (id != spare) (void)cancel_queued_task(core, id);
  }
}

Result<dispatch::BlockingJob> cancel_queued_command(const dispatch::CommandContext& ctx, dispatch::TaskRequest r) {
  core::CorePtr core = ctx.core;
  int64_t task_id = r.task_id;
  return dispatch::BlockingJob(
      [core, task_id]() -> dispatch::CommandReply { return dispatch::take_unit_reply(cancel_queued_task(*core, task_id)); });
}

}  // namespace pellakin::agent
