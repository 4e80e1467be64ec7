#include "engine/src/goals/goal_record.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/record/record_fields.hpp"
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

namespace {

using record::Field;
using record::stored_only;

Json goal_check_json(const Goal& g);
Json goal_budgets_json(const Goal& g);
Json goal_used_json(const Goal& g);
Json goal_items_json(const Goal& g);
Json goal_options_json(const Goal& g);

// The goal's JSON form, nested groups and all, with the column of GOAL_COLUMNS each is read from.
// The members with no column are worked out from stored ones after the row is read.
constexpr Field<Goal> goal_fields[] = {
    {"id", &Goal::id, 0},
    {"agentId", &Goal::agent_id, 1},
    {"threadId", &Goal::thread_id, 2},
    {"condition", &Goal::condition, 3},
    {"mode", &Goal::mode, 4},
    {"check", &goal_check_json},
    {"status", &Goal::status, 7},
    {"reason", &Goal::reason, 8},
    {"waiting", &Goal::waiting, 9},
    {"detail", &Goal::detail, 10},
    {"budgets", &goal_budgets_json},
    {"used", &goal_used_json},
    {"items", &goal_items_json},
    {"options", &goal_options_json},
    {"report", &Goal::report, 11},
    {"createdAt", &Goal::created_at, 30},
    {"endedAt", &Goal::ended_at, 31},
    {stored_only, &Goal::check_kind, 5},
    {stored_only, &Goal::check_command, 6},
    {stored_only, &Goal::impossible, 32},
    {stored_only, &Goal::unreadable, 33},
    {stored_only, &Goal::last_hash, 34},
    {stored_only, &Goal::last_check, 35},
    {stored_only, &Goal::last_denial, 36},
    {stored_only, &Goal::wrap_up, 37},
};
constexpr Field<Goal> check_fields[] = {{"kind", &Goal::check_kind}, {"command", &Goal::check_command}};
constexpr Field<Goal> budget_fields[] = {
    {"maxTurns", &Goal::max_turns, 12},  {"maxWallMinutes", &Goal::max_wall_minutes}, {"maxCostUsd", &Goal::max_cost_usd},
    {"maxTokens", &Goal::max_tokens},    {"stallAfter", &Goal::stall_after, 16},      {"iterationMinutes", &Goal::iteration_minutes},
};
constexpr Field<Goal> used_fields[] = {
    {"turns", &Goal::turns, 18},   {"activeMs", &Goal::active_ms}, {"costUsd", &Goal::cost_usd, 20},
    {"tokens", &Goal::tokens, 21}, {"verifierCostUsd", &Goal::verifier_cost_usd, 22}, {"stall", &Goal::stall, 19},
};
constexpr Field<GoalItemCounts> item_count_fields[] = {
    {"total", &GoalItemCounts::total},   {"pending", &GoalItemCounts::pending}, {"inFlight", &GoalItemCounts::in_flight},
    {"done", &GoalItemCounts::done},     {"failed", &GoalItemCounts::failed},
};
constexpr Field<Goal> option_fields[] = {
    {"itemsPerTurn", &Goal::items_per_turn, 26}, {"itemMaxRetries", &Goal::item_max_retries, 25},
    {"workers", &Goal::workers, 27},             {"freshEvery", &Goal::fresh_every, 28},
    {"onMessage", &Goal::on_message, 29},
};

Json goal_check_json(const Goal& g) { return record::to_json<Goal>(g, check_fields); }
Json goal_budgets_json(const Goal& g) { return record::to_json<Goal>(g, budget_fields); }
Json goal_used_json(const Goal& g) { return record::to_json<Goal>(g, used_fields); }
Json goal_items_json(const Goal& g) {
  return g.items ? record::to_json<GoalItemCounts>(*g.items, item_count_fields) : Json(nullptr);
}
Json goal_options_json(const Goal& g) { return record::to_json<Goal>(g, option_fields); }

// The stored figures the goal's form shows converted (minutes, defaults, the running stretch).
struct GoalStoredFigures {
  int64_t max_wall_ms = 0, iteration_ms = 0, active_ms = 0, verifier_tokens = 0;
  std::optional<int64_t> resumed_at, max_tokens;
  std::optional<double> max_cost;
};
constexpr Field<GoalStoredFigures> stored_figure_fields[] = {
    {stored_only, &GoalStoredFigures::max_wall_ms, 13}, {stored_only, &GoalStoredFigures::max_cost, 14},
    {stored_only, &GoalStoredFigures::max_tokens, 15},  {stored_only, &GoalStoredFigures::iteration_ms, 17},
    {stored_only, &GoalStoredFigures::active_ms, 23},   {stored_only, &GoalStoredFigures::resumed_at, 24},
    {stored_only, &GoalStoredFigures::verifier_tokens, 38},
};

}  // namespace

sqlite::Result<Goal> map_goal_row(const sqlite::Statement& st, int64_t now_ms) {
  Goal g;
  GoalStoredFigures f;
  for (auto read : {record::read_row<Goal>(st, g, goal_fields), record::read_row<Goal>(st, g, budget_fields),
                    record::read_row<Goal>(st, g, used_fields), record::read_row<Goal>(st, g, option_fields),
                    record::read_row<GoalStoredFigures>(st, f, stored_figure_fields)}) {
    if (!read) return std::unexpected(read.error());
  }
  g.max_wall_minutes = f.max_wall_ms / 60000;
  g.iteration_minutes = f.iteration_ms / 60000;
  g.max_cost_usd = f.max_cost.value_or(5.0);
  g.max_tokens = f.max_tokens.value_or(5'000'000);
  g.active_ms = f.active_ms + (f.resumed_at ? std::max<int64_t>(0, now_ms - *f.resumed_at) : 0);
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

namespace {

constexpr record::Field<GoalEvent> goal_event_fields[] = {
    {"id", &GoalEvent::id, 0},           {"goalId", &GoalEvent::goal_id, 1}, {"ts", &GoalEvent::ts, 2},
    {"taskId", &GoalEvent::task_id, 3},  {"kind", &GoalEvent::kind, 4},      {"text", &GoalEvent::text, 5},
};
constexpr record::Field<GoalItem> goal_item_fields[] = {
    {"id", &GoalItem::id},         {"key", &GoalItem::key},           {"input", &GoalItem::input},
    {"status", &GoalItem::status}, {"attempts", &GoalItem::attempts}, {"result", &GoalItem::result},
    {"error", &GoalItem::error},
};

}  // namespace

sqlite::Result<GoalEvent> goal_event_from_row(const sqlite::Statement& st) {
  GoalEvent e;
  if (auto read = record::read_row<GoalEvent>(st, e, goal_event_fields); !read) return std::unexpected(read.error());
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

Json goal_json(const Goal& g) { return record::to_json<Goal>(g, goal_fields); }

std::string write_goal_json(const Goal& goal) { return json::write(goal_json(goal)); }

Result<std::string> goal_reply_json(const Result<Goal>& goal) {
  if (!goal) return std::unexpected(goal.error());
  return write_goal_json(*goal);
}

Json goal_event_json(const GoalEvent& e) { return record::to_json<GoalEvent>(e, goal_event_fields); }

Json goal_item_json(const GoalItem& item) { return record::to_json<GoalItem>(item, goal_item_fields); }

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
