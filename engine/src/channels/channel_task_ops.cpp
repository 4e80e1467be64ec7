#include "engine/src/channels/channel_task_ops.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent/task_stop.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/run/cancelled_task.hpp"

namespace pellakin::channels {
namespace {

// The task, when it was still queued and is cancelled now; none when it was not queued.
sqlite::Result<std::optional<run::Task>> cancel_if_queued(sqlite::Database& db, int64_t task_id) {
  static const std::string sql = fmt::format(
      "UPDATE tasks SET status = 'cancelled' WHERE id = ?1 AND status = 'queued' RETURNING {}", run::TASK_COLUMNS);
  auto st = db.query(sql, task_id);
  if (!st) return std::unexpected(st.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::optional<run::Task>();
  auto task = run::map_task_row(*st);
  if (!task) return std::unexpected(task.error());
  if (auto done = st->step(); !done) return std::unexpected(done.error());
  return std::optional<run::Task>(std::move(*task));
}

}  // namespace

void apply_channel_effects(core::Core& core, ChannelEffects fx) {
  core::apply_effects(core, std::move(fx.batch));
  for (const auto& task : fx.cancelled) run::release_cancelled_task(core, task, false);
  for (int64_t task_id : fx.stops) (void)agent::stop_running_task(core, task_id);
}

Result<ChannelTaskRow> require_channel_task(sqlite::Database& db, int64_t id) {
  static const std::string sql = fmt::format("SELECT {} FROM channel_tasks WHERE id = ?1", CHANNEL_TASK_COLUMNS);
  auto st = db.query(sql, id);
  if (!st) return fail(st.error().message);
  auto row = query_channel_task(*st);
  if (!row) return fail(row.error().message);
  if (!*row) return fail("Unknown channel task");
  return std::move(**row);
}

sqlite::Result<std::optional<std::string>> agent_task_status(sqlite::Database& db, std::optional<int64_t> task_id) {
  if (!task_id) return std::optional<std::string>();
  return db.query_value<std::string>("SELECT status FROM tasks WHERE id = ?1", *task_id);
}

Result<std::vector<ChannelTaskRow>> query_active_channel_tasks(sqlite::Database& db, int64_t channel_id) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM channel_tasks WHERE channel_id = ?1 AND state IN ('queued', 'running') ORDER BY id",
      CHANNEL_TASK_COLUMNS);
  auto st = db.query(sql, channel_id);
  if (!st) return fail(st.error().message);
  auto rows = collect_channel_task_rows(*st);
  if (!rows) return fail(rows.error().message);
  return std::move(*rows);
}

Status end_channel_task(sqlite::Database& db, const ChannelTaskRow& row, std::string_view running_state,
                        ChannelEffects& fx) {
  auto status = agent_task_status(db, row.task_id);
  if (!status) return fail(status.error().message);
  if (row.task_id && *status == "running") {
    if (auto r = set_channel_task_state(db, row.id, running_state, fx.batch); !r) return fail(r.error().message);
    fx.stops.push_back(*row.task_id);
    return {};
  }
  if (row.task_id) {
    auto cancelled = cancel_if_queued(db, *row.task_id);
    if (!cancelled) return fail(cancelled.error().message);
    if (*cancelled) {
      fx.batch.add_event(core::events::task, run::serialize_task(**cancelled));
      fx.cancelled.push_back(std::move(**cancelled));
    }
  }
  if (auto r = set_channel_task_state(db, row.id, "cancelled", fx.batch); !r) return fail(r.error().message);
  return {};
}

}  // namespace pellakin::channels
