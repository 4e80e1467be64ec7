#include "engine/src/run/task.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/json/json_fields.hpp"
#include "base/sqlite/row_values.hpp"

namespace pellakin::run {

const std::string_view TASK_COLUMNS =
    "id, agent_id, prompt, status, routine_id, cost_usd, duration_ms, changes_json, created_at, input_tokens, "
    "output_tokens, thread_id, checkpoint_before, checkpoint_after, ck_files, ck_add, ck_del, model, "
    "cache_read_tokens, cache_write_tokens, cache_write_1h_tokens, saver_brevity, route_tier, route_source, source, "
    "goal_id";

namespace {

Json text_or_null(const std::optional<std::string>& s) { return json::fields::value_or_null(s); }
Json opt_int(const std::optional<int64_t>& n) { return json::fields::value_or_null(n); }
Json opt_real(const std::optional<double>& d) { return json::fields::finite_or_null(d); }

}  // namespace

std::optional<double> cache_hit_ratio(int64_t cache_read, int64_t cache_write, std::optional<int64_t> input) {
  double total = static_cast<double>(cache_read) + static_cast<double>(cache_write) +
                 static_cast<double>(input.value_or(0));
  if (!(total > 0)) return std::nullopt;
  return static_cast<double>(cache_read) / total;
}

sqlite::Result<Task> map_task_row(const sqlite::Statement& st) {
  Task t;
  sqlite::row::Reader r{st, std::nullopt};
  std::optional<std::string> changes;
  std::optional<std::string> before, after;
  std::optional<int64_t> files;
  r(t.id, sqlite::row::integer, 0);
  r(t.agent_id, sqlite::row::text, 1);
  r(t.prompt, sqlite::row::text, 2);
  r(t.status, sqlite::row::text, 3);
  r(t.routine_id, sqlite::row::opt_integer, 4);
  r(t.cost_usd, sqlite::row::opt_real, 5);
  r(t.duration_ms, sqlite::row::opt_integer, 6);
  r(changes, sqlite::row::opt_text, 7);
  r(t.created_at, sqlite::row::integer, 8);
  r(t.input_tokens, sqlite::row::opt_integer, 9);
  r(t.output_tokens, sqlite::row::opt_integer, 10);
  r(t.thread_id, sqlite::row::opt_integer, 11);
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
  r(t.model, sqlite::row::opt_text, 17);
  r(t.cache_read_tokens, sqlite::row::integer, 18);
  r(t.cache_write_tokens, sqlite::row::integer, 19);
  r(t.cache_write_1h_tokens, sqlite::row::integer, 20);
  r(t.saver_brevity, sqlite::row::opt_text, 21);
  r(t.route_tier, sqlite::row::opt_text, 22);
  r(t.route_source, sqlite::row::opt_text, 23);
  r(t.source, sqlite::row::opt_text, 24);
  r(t.goal_id, sqlite::row::opt_integer, 25);
  if (r.error) return std::unexpected(*r.error);
  t.changes = read_task_changes(changes);
  t.cache_hit_ratio = cache_hit_ratio(t.cache_read_tokens, t.cache_write_tokens, t.input_tokens);
  return t;
}

Result<Task> insert_task(sqlite::Database& db, std::string_view agent_id, std::string_view prompt,
                         std::optional<int64_t> routine_id, std::optional<int64_t> thread_id,
                         const std::optional<std::string>& source, bool no_secrets) {
  static const std::string sql = fmt::format(
      "INSERT INTO tasks (agent_id, prompt, status, created_at, routine_id, thread_id, source, no_secrets, "
      "queue_order, goal_id) VALUES (?1, ?2, 'queued', ?3, ?4, ?5, ?6, ?7, "
      "(SELECT COALESCE(MAX(queue_order), 0) + 1 FROM tasks WHERE agent_id = ?1), "
      "(SELECT id FROM goals WHERE agent_id = ?1 AND thread_id IS ?5 AND status IN ('running', 'waiting') "
      "ORDER BY id LIMIT 1)) RETURNING {}",
      TASK_COLUMNS);
  auto st = db.cached(sql);
  if (!st) return fail(st.error().message);
  auto task = query_row_task(**st, agent_id, prompt, now_unix_ms(), routine_id, thread_id, source, no_secrets);
  if (!task) return fail(task.error().message);
  return std::move(*task);
}

Json serialize_task(const Task& t) {
  Json checkpoint = nullptr;
  if (t.checkpoint) {
    checkpoint = Json::object();
    checkpoint["before"] = text_or_null(t.checkpoint->before);
    checkpoint["after"] = text_or_null(t.checkpoint->after);
    checkpoint["files"] = t.checkpoint->files;
    checkpoint["add"] = t.checkpoint->add;
    checkpoint["del"] = t.checkpoint->del;
  }
  Json o = Json::object();
  o["id"] = t.id;
  o["agentId"] = t.agent_id;
  o["prompt"] = t.prompt;
  o["status"] = t.status;
  o["routineId"] = opt_int(t.routine_id);
  o["costUsd"] = opt_real(t.cost_usd);
  o["durationMs"] = opt_int(t.duration_ms);
  o["changes"] = t.changes ? task_changes_value(*t.changes) : Json(nullptr);
  o["createdAt"] = t.created_at;
  o["inputTokens"] = opt_int(t.input_tokens);
  o["outputTokens"] = opt_int(t.output_tokens);
  o["threadId"] = opt_int(t.thread_id);
  o["checkpoint"] = std::move(checkpoint);
  o["model"] = text_or_null(t.model);
  o["cacheReadTokens"] = t.cache_read_tokens;
  o["cacheWriteTokens"] = t.cache_write_tokens;
  o["cacheWrite1hTokens"] = t.cache_write_1h_tokens;
  o["cacheHitRatio"] = opt_real(t.cache_hit_ratio);
  o["saverBrevity"] = text_or_null(t.saver_brevity);
  o["routeTier"] = text_or_null(t.route_tier);
  o["routeSource"] = text_or_null(t.route_source);
  o["source"] = text_or_null(t.source);
  o["goalId"] = opt_int(t.goal_id);
  return o;
}

void write_task_json(const Task& task, std::string& out) { out += json::write(serialize_task(task)); }

sqlite::Result<int64_t> count_queued_tasks(sqlite::Database& db, std::string_view agent_id) {
  auto n = db.query_value<int64_t>("SELECT COUNT(*) FROM tasks WHERE agent_id = ?1 AND status = 'queued'", agent_id);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

Task::Task() = default;
Task::Task(const Task&) = default;
Task::Task(Task&&) noexcept = default;
Task& Task::operator=(const Task&) = default;
Task& Task::operator=(Task&&) noexcept = default;
Task::~Task() = default;

}  // namespace pellakin::run
