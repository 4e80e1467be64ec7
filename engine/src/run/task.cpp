#include "engine/src/run/task.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/record/record_fields.hpp"
#include "base/sqlite/row_values.hpp"

namespace pellakin::run {

const std::string_view TASK_COLUMNS =
    "id, agent_id, prompt, status, routine_id, cost_usd, duration_ms, changes_json, created_at, input_tokens, "
    "output_tokens, thread_id, checkpoint_before, checkpoint_after, ck_files, ck_add, ck_del, model, "
    "cache_read_tokens, cache_write_tokens, cache_write_1h_tokens, saver_brevity, route_tier, route_source, source, "
    "goal_id";

std::optional<double> cache_hit_ratio(int64_t cache_read, int64_t cache_write, std::optional<int64_t> input) {
  double total = static_cast<double>(cache_read) + static_cast<double>(cache_write) +
                 static_cast<double>(input.value_or(0));
  if (!(total > 0)) return std::nullopt;
  return static_cast<double>(cache_read) / total;
}

namespace {

Json task_changes_json(const Task& t) { return t.changes ? task_changes_value(*t.changes) : Json(nullptr); }
Json task_checkpoint_json(const Task& t);

// The task's JSON form with the column of TASK_COLUMNS each is read from; changes and the
// checkpoint are read from their columns by map_task_row.
constexpr record::Field<Task> task_fields[] = {
    {"id", &Task::id, 0}, {"agentId", &Task::agent_id, 1}, {"prompt", &Task::prompt, 2}, {"status", &Task::status, 3},
    {"routineId", &Task::routine_id, 4}, {"costUsd", &Task::cost_usd, 5}, {"durationMs", &Task::duration_ms, 6},
    {"changes", &task_changes_json}, {"createdAt", &Task::created_at, 8}, {"inputTokens", &Task::input_tokens, 9},
    {"outputTokens", &Task::output_tokens, 10}, {"threadId", &Task::thread_id, 11},
    {"checkpoint", &task_checkpoint_json}, {"model", &Task::model, 17},
    {"cacheReadTokens", &Task::cache_read_tokens, 18}, {"cacheWriteTokens", &Task::cache_write_tokens, 19},
    {"cacheWrite1hTokens", &Task::cache_write_1h_tokens, 20}, {"cacheHitRatio", &Task::cache_hit_ratio},
    {"saverBrevity", &Task::saver_brevity, 21}, {"routeTier", &Task::route_tier, 22},
    {"routeSource", &Task::route_source, 23}, {"source", &Task::source, 24}, {"goalId", &Task::goal_id, 25},
};
constexpr record::Field<TaskCheckpoint> checkpoint_fields[] = {
    {"before", &TaskCheckpoint::before}, {"after", &TaskCheckpoint::after}, {"files", &TaskCheckpoint::files},
    {"add", &TaskCheckpoint::add},       {"del", &TaskCheckpoint::del},
};

Json task_checkpoint_json(const Task& t) {
  return t.checkpoint ? record::to_json<TaskCheckpoint>(*t.checkpoint, checkpoint_fields) : Json(nullptr);
}

}  // namespace

sqlite::Result<Task> map_task_row(const sqlite::Statement& st) {
  Task t;
  sqlite::row::Reader r{st, std::nullopt};
  if (auto read = record::read_row<Task>(st, t, task_fields); !read) r.error = read.error();
  std::optional<std::string> changes;
  std::optional<std::string> before, after;
  std::optional<int64_t> files;
  r(changes, sqlite::row::opt_text, 7);
  r(before, sqlite::row::opt_text, 12);
  r(after, sqlite::row::opt_text, 13);
  r(files, sqlite::row::opt_integer, 14);
  if (!r.error && (before || after || files)) {
    TaskCheckpoint ck{before, after, files.value_or(0), 0, 0};
    std::optional<int64_t> add, del;
    r(add, sqlite::row::opt_integer, 15);
    r(del, sqlite::row::opt_integer, 16);
    ck.add = add.value_or(0);
    ck.del = del.value_or(0);
    t.checkpoint = std::move(ck);
  }
  if (r.error) return std::unexpected(*r.error);
  t.changes = read_task_changes(changes);
  t.cache_hit_ratio = cache_hit_ratio(t.cache_read_tokens, t.cache_write_tokens, t.input_tokens);
  return t;
}

Result<Task> insert_task(sqlite::Database& db, std::string_view agent_id, std::string_view prompt,
                         std::optional<int64_t> routine_id, std::optional<int64_t> thread_id,
                         const std::optional<std::string>& source, bool no_secrets,
                         const std::optional<TaskSender>& sender) {
  static const std::string sql = fmt::format(
      "INSERT INTO tasks (agent_id, prompt, status, created_at, routine_id, thread_id, source, no_secrets, "
      "queue_order, goal_id, sender_id, sender_reach) VALUES (?1, ?2, 'queued', ?3, ?4, ?5, ?6, ?7, "
      "(SELECT COALESCE(MAX(queue_order), 0) + 1 FROM tasks WHERE agent_id = ?1), "
      "(SELECT id FROM goals WHERE agent_id = ?1 AND thread_id IS ?5 AND status IN ('running', 'waiting') "
      "ORDER BY id LIMIT 1), ?8, ?9) RETURNING {}",
      TASK_COLUMNS);
  auto st = db.cached(sql);
  if (!st) return fail(st.error().message);
  std::optional<std::string> sender_id;
  std::optional<int64_t> sender_reach;
  if (sender) {
    sender_id = sender->agent_id;
    sender_reach = sender->reach;
  }
  auto task = query_row_task(**st, agent_id, prompt, now_unix_ms(), routine_id, thread_id, source, no_secrets,
                             sender_id, sender_reach);
  if (!task) return fail(task.error().message);
  return std::move(*task);
}

sqlite::Result<std::optional<TaskSender>> task_sender(sqlite::Database& db, int64_t task_id) {
  auto st = db.cached("SELECT sender_id, sender_reach FROM tasks WHERE id = ?1 AND sender_reach IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(task_id); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  TaskSender sender{(*st)->opt_text(0).value_or(""), static_cast<uint8_t>((*st)->int64(1))};
  if (auto done = (*st)->step(); !done) return std::unexpected(done.error());
  return sender;
}

Json serialize_task(const Task& t) { return record::to_json<Task>(t, task_fields); }

void write_task_json(const Task& task, std::string& out) { record::write_object<Task>(out, task, task_fields); }

sqlite::Result<int64_t> count_queued_tasks(sqlite::Database& db, std::string_view agent_id) {
  auto n = db.query_value<int64_t>("SELECT COUNT(*) FROM tasks WHERE agent_id = ?1 AND status = 'queued'", agent_id);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

PELLAKIN_DEFAULT_MEMBERS(Task)

}  // namespace pellakin::run
