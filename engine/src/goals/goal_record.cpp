#include "engine/src/goals/goal_record.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/sqlite/row_values.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::goals {

const std::string_view GOAL_COLUMNS =
    "id, agent_id, thread_id, condition, mode, check_kind, check_command, status, reason, waiting, detail, report, "
    "max_turns, max_wall_ms, max_cost_usd, max_tokens, stall_after, iteration_ms, turns, stall, cost_usd, tokens, "
    "verifier_cost_usd, active_ms, resumed_at, item_max_retries, items_per_turn, workers, fresh_every, on_message, "
    "created_at, ended_at, impossible, unreadable, last_hash, last_check, last_denial, wrap_up, verifier_tokens";

bool is_live_status(std::string_view s) { return s == "running" || s == "waiting" || s == "paused"; }
bool is_working_status(std::string_view s) { return s == "running" || s == "waiting"; }

sqlite::Result<Goal> map_goal_row(const sqlite::Statement& st, int64_t now_ms) {
  namespace row = sqlite::row;
  Goal g;
  row::Reader r{st, std::nullopt};
  int64_t max_wall_ms = 0, iteration_ms = 0, active_ms = 0, verifier_tokens = 0;
  std::optional<int64_t> resumed_at, max_tokens;
  std::optional<double> max_cost;
  r(g.id, row::integer, 0);
  r(g.agent_id, row::text, 1);
  r(g.thread_id, row::opt_integer, 2);
  r(g.condition, row::text, 3);
  r(g.mode, row::text, 4);
  r(g.check_kind, row::text, 5);
  r(g.check_command, row::opt_text, 6);
  r(g.status, row::text, 7);
  r(g.reason, row::opt_text, 8);
  r(g.waiting, row::opt_text, 9);
  r(g.detail, row::opt_text, 10);
  r(g.report, row::opt_text, 11);
  r(g.max_turns, row::integer, 12);
  r(max_wall_ms, row::integer, 13);
  r(max_cost, row::opt_real, 14);
  r(max_tokens, row::opt_integer, 15);
  r(g.stall_after, row::integer, 16);
  r(iteration_ms, row::integer, 17);
  r(g.turns, row::integer, 18);
  r(g.stall, row::integer, 19);
  r(g.cost_usd, row::real, 20);
  r(g.tokens, row::integer, 21);
  r(g.verifier_cost_usd, row::real, 22);
  r(active_ms, row::integer, 23);
  r(resumed_at, row::opt_integer, 24);
  r(g.item_max_retries, row::integer, 25);
  r(g.items_per_turn, row::integer, 26);
  r(g.workers, row::integer, 27);
  r(g.fresh_every, row::opt_integer, 28);
  r(g.on_message, row::text, 29);
  r(g.created_at, row::integer, 30);
  r(g.ended_at, row::opt_integer, 31);
  r(g.impossible, row::integer, 32);
  r(g.unreadable, row::integer, 33);
  r(g.last_hash, row::opt_text, 34);
  r(g.last_check, row::opt_text, 35);
  r(g.last_denial, row::opt_text, 36);
  r(g.wrap_up, row::opt_integer, 37);
  r(verifier_tokens, row::integer, 38);
  if (r.error) return std::unexpected(*r.error);
  g.max_wall_minutes = max_wall_ms / 60000;
  g.iteration_minutes = iteration_ms / 60000;
  g.max_cost_usd = max_cost.value_or(5.0);
  g.max_tokens = max_tokens.value_or(5'000'000);
  g.active_ms = active_ms + (resumed_at ? std::max<int64_t>(0, now_ms - *resumed_at) : 0);
  return g;
}

sqlite::Result<Goal> count_goal_items(sqlite::Database& db, Goal goal) {
  if (goal.mode != "batch") return goal;
  auto st = db.query("SELECT status, COUNT(*) FROM goal_items WHERE goal_id = ?1 GROUP BY status", goal.id);
  if (!st) return std::unexpected(st.error());
  GoalItemCounts c;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto status = sqlite::row::text(*st, 0);
    auto n = sqlite::row::integer(*st, 1);
    if (!status) return std::unexpected(status.error());
    if (!n) return std::unexpected(n.error());
    c.total += *n;
    if (*status == "pending") c.pending = *n;
    else if (*status == "in_flight") c.in_flight = *n;
    else if (*status == "done") c.done = *n;
    else if (*status == "failed") c.failed = *n;
  }
  goal.items = c;
  return goal;
}

namespace {

sqlite::Result<std::optional<Goal>> first_goal_of(sqlite::Database& db, sqlite::Statement& st) {
  auto row = st.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Goal>();
  auto goal = map_goal_row(st, now_unix_ms());
  if (!goal) return std::unexpected(goal.error());
  auto counted = count_goal_items(db, std::move(*goal));
  if (!counted) return std::unexpected(counted.error());
  return std::optional<Goal>(std::move(*counted));
}

}  // namespace

sqlite::Result<std::optional<Goal>> load_goal(sqlite::Database& db, int64_t goal_id) {
  static const std::string sql = fmt::format("SELECT {} FROM goals WHERE id = ?1", GOAL_COLUMNS);
  auto st = db.query(sql, goal_id);
  if (!st) return std::unexpected(st.error());
  return first_goal_of(db, *st);
}

sqlite::Result<std::optional<Goal>> find_thread_goal(sqlite::Database& db, std::string_view agent_id,
                                                     std::optional<int64_t> thread_id) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM goals WHERE agent_id = ?1 AND thread_id IS ?2 AND status IN {}", GOAL_COLUMNS, LIVE_GOAL_STATUSES);
  auto st = db.query(sql, agent_id, thread_id);
  if (!st) return std::unexpected(st.error());
  return first_goal_of(db, *st);
}

Result<Goal> require_goal(core::Core& core, int64_t goal_id) {
  auto goal = core.with_db([&](sqlite::Database& db) { return load_goal(db, goal_id); });
  if (!goal) return fail(goal.error().message);
  return goal_or_not_found(std::move(*goal));
}

Result<Goal> goal_or_not_found(std::optional<Goal> goal) {
  if (!goal) return fail("Goal not found");
  return std::move(*goal);
}

sqlite::Result<GoalEvent> goal_event_from_row(const sqlite::Statement& st) {
  namespace row = sqlite::row;
  GoalEvent e;
  row::Reader r{st, std::nullopt};
  r(e.id, row::integer, 0);
  r(e.goal_id, row::integer, 1);
  r(e.ts, row::integer, 2);
  r(e.task_id, row::opt_integer, 3);
  r(e.kind, row::text, 4);
  r(e.text, row::text, 5);
  if (r.error) return std::unexpected(*r.error);
  return e;
}

GoalItem goal_item_from_row(const sqlite::Statement& st) {
  GoalItem item;
  item.id = st.int64(0);
  item.key = st.text(1);
  item.input = st.text(2);
  item.status = st.text(3);
  item.attempts = st.int64(4);
  if (auto text = st.opt_text(5)) {
    if (auto parsed = json::parse(*text)) item.result = std::move(*parsed);
  }
  item.error = st.opt_text(6);
  return item;
}

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

namespace {

template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json goal_json(const Goal& g) {
  Json o = Json::object();
  o["id"] = g.id;
  o["agentId"] = g.agent_id;
  o["threadId"] = opt_json(g.thread_id);
  o["condition"] = g.condition;
  o["mode"] = g.mode;
  o["check"] = Json{{"kind", g.check_kind}, {"command", opt_json(g.check_command)}};
  o["status"] = g.status;
  o["reason"] = opt_json(g.reason);
  o["waiting"] = opt_json(g.waiting);
  o["detail"] = opt_json(g.detail);
  Json budgets = Json::object();
  budgets["maxTurns"] = g.max_turns;
  budgets["maxWallMinutes"] = g.max_wall_minutes;
  budgets["maxCostUsd"] = finite_or_null(g.max_cost_usd);
  budgets["maxTokens"] = g.max_tokens;
  budgets["stallAfter"] = g.stall_after;
  budgets["iterationMinutes"] = g.iteration_minutes;
  o["budgets"] = std::move(budgets);
  Json used = Json::object();
  used["turns"] = g.turns;
  used["activeMs"] = g.active_ms;
  used["costUsd"] = finite_or_null(g.cost_usd);
  used["tokens"] = g.tokens;
  used["verifierCostUsd"] = finite_or_null(g.verifier_cost_usd);
  used["stall"] = g.stall;
  o["used"] = std::move(used);
  if (g.items) {
    Json items = Json::object();
    items["total"] = g.items->total;
    items["pending"] = g.items->pending;
    items["inFlight"] = g.items->in_flight;
    items["done"] = g.items->done;
    items["failed"] = g.items->failed;
    o["items"] = std::move(items);
  } else {
    o["items"] = nullptr;
  }
  Json options = Json::object();
  options["itemsPerTurn"] = g.items_per_turn;
  options["itemMaxRetries"] = g.item_max_retries;
  options["workers"] = g.workers;
  options["freshEvery"] = opt_json(g.fresh_every);
  options["onMessage"] = g.on_message;
  o["options"] = std::move(options);
  o["report"] = opt_json(g.report);
  o["createdAt"] = g.created_at;
  o["endedAt"] = opt_json(g.ended_at);
  return o;
}

std::string write_goal_json(const Goal& goal) { return json::write(goal_json(goal)); }

Result<std::string> goal_reply_json(const Result<Goal>& goal) {
  if (!goal) return std::unexpected(goal.error());
  return write_goal_json(*goal);
}

Json goal_event_json(const GoalEvent& e) {
  Json o = Json::object();
  o["id"] = e.id;
  o["goalId"] = e.goal_id;
  o["ts"] = e.ts;
  o["taskId"] = opt_json(e.task_id);
  o["kind"] = e.kind;
  o["text"] = e.text;
  return o;
}

Json goal_item_json(const GoalItem& item) {
  Json o = Json::object();
  o["id"] = item.id;
  o["key"] = item.key;
  o["input"] = item.input;
  o["status"] = item.status;
  o["attempts"] = item.attempts;
  o["result"] = item.result;
  o["error"] = opt_json(item.error);
  return o;
}

Json sorted_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sorted_keys(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<const std::string*> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  Json out = Json::object();
  for (const std::string* k : keys) out[*k] = sorted_keys(value.at(*k));
  return out;
}

}  // namespace pellakin::goals
