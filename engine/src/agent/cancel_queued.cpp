#include "engine/src/agent/cancel_queued.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/sqlite/column.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/run/cancelled_task.hpp"
#include "engine/src/run/task.hpp"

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
  run::release_cancelled_task(core, *cancelled, true);
  return {};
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
