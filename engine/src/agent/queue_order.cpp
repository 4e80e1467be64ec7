#include "engine/src/agent/queue_order.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/run/task_event.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::agent {

namespace {

constexpr std::string_view queue_not_queued_text = "Task is not queued";

Result<run::Task> reorder_queue_in_transaction(sqlite::Database& db, int64_t task_id, std::optional<int64_t> before_id) {
  auto tx = sqlite::Transaction::immediate(db);
  if (!tx) return fail(tx.error().message);
  static const std::string sql =
      fmt::format("SELECT {} FROM tasks WHERE id = ?1 AND status = 'queued'", run::TASK_COLUMNS);
  auto st = db.cached(sql);
  if (!st) return fail(st.error().message);
  auto task = run::query_row_task(**st, task_id);
  if (!task) return fail(is_no_rows(task.error()) ? std::string(queue_not_queued_text) : task.error().message);

  auto queue = db.query("SELECT id, queue_order FROM tasks WHERE agent_id = ?1 AND status = 'queued' "
                        "ORDER BY queue_order, id",
                        task->agent_id);
  if (!queue) return fail(queue.error().message);
  std::vector<int64_t> ids, orders;
  for (;;) {
    auto row = queue->step();
    if (!row) return fail(row.error().message);
    if (!*row) break;
    if (queue->int64(0) != task_id) ids.push_back(queue->int64(0));
    orders.push_back(queue->int64(1));
  }
  if (before_id == task_id) return std::move(*task);  // nothing moves; the transaction rolls back
  if (!before_id) {
    ids.push_back(task_id);
  } else {
    auto at = std::find(ids.begin(), ids.end(), *before_id);
    if (at == ids.end()) return fail(std::string(queue_not_queued_text));
    ids.insert(at, task_id);
  }
  for (std::size_t j = 0; j < ids.size(); ++j) {
    if (auto r = db.execute("UPDATE tasks SET queue_order = ?2 WHERE id = ?1", ids[j], orders[j]); !r) {
      return fail(r.error().message);
    }
  }
  if (auto r = tx->commit(); !r) return fail(r.error().message);
  return std::move(*task);
}

}  // namespace

Status move_task_to_front(core::Core& core, int64_t task_id, std::optional<int64_t> before_id) {
  auto moved = core.with_db([&](sqlite::Database& db) { return reorder_queue_in_transaction(db, task_id, before_id); });
  if (!moved) return std::unexpected(moved.error());
  run::emit_task_event(core, *moved);
  return {};
}

Result<dispatch::BlockingJob> reorder_queued_command(const dispatch::CommandContext& ctx, ReorderQueuedRequest r) {
  core::CorePtr core = ctx.core;
  int64_t task_id = r.task_id;
  std::optional<int64_t> before_id = r.before_task_id;
  return dispatch::BlockingJob([core, task_id, before_id]() -> dispatch::CommandReply {
    return dispatch::take_unit_reply(move_task_to_front(*core, task_id, before_id));
  });
}

}  // namespace pellakin::agent
