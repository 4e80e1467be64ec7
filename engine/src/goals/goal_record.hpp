#pragma once
// The goal records of the whole engine: a goal (one `goals` row with its item counts), a batch
// item and a ledger line, their readers and their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::goals {

struct GoalItemCounts {
  int64_t total = 0;
  int64_t pending = 0;
  int64_t in_flight = 0;
  int64_t done = 0;
  int64_t failed = 0;
  bool operator==(const GoalItemCounts&) const = default;
};

struct Goal {
  int64_t id = 0;
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string condition;
  std::string mode;        // "single" or "batch"
  std::string check_kind;  // "verifier", "command", "both" or "none"
  std::optional<std::string> check_command;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> waiting;
  std::optional<std::string> detail;
  std::optional<std::string> report;
  int64_t max_turns = 0;
  int64_t max_wall_minutes = 0;
  double max_cost_usd = 5.0;
  int64_t max_tokens = 5'000'000;
  int64_t stall_after = 0;
  int64_t iteration_minutes = 0;
  int64_t turns = 0;
  int64_t stall = 0;
  double cost_usd = 0;
  int64_t tokens = 0;
  double verifier_cost_usd = 0;
  int64_t active_ms = 0;  // with the stretch since `resumed_at` folded in
  int64_t item_max_retries = 2;
  int64_t items_per_turn = 10;
  int64_t workers = 1;
  std::optional<int64_t> fresh_every;
  std::string on_message = "pause";
  int64_t created_at = 0;
  std::optional<int64_t> ended_at;
  int64_t impossible = 0;
  int64_t unreadable = 0;
  std::optional<std::string> last_hash;
  std::optional<std::string> last_check;
  std::optional<std::string> last_denial;
  std::optional<int64_t> wrap_up;
  std::optional<GoalItemCounts> items;  // batch goals only
};

struct GoalEvent {
  int64_t id = 0;
  int64_t goal_id = 0;
  int64_t ts = 0;
  std::optional<int64_t> task_id;
  std::string kind;
  std::string text;
};

struct GoalItem {
  int64_t id = 0;
  std::string key;
  std::string input;
  std::string status;
  int64_t attempts = 0;
  Json result;  // null when none or unreadable
  std::optional<std::string> error;
};

// The select list of every goal reader.
extern const std::string_view GOAL_COLUMNS;
inline constexpr std::string_view LIVE_GOAL_STATUSES = "('running', 'waiting', 'paused')";

bool is_live_status(std::string_view status);
bool is_working_status(std::string_view status);  // running or waiting

// One row of GOAL_COLUMNS as read at `now_ms` (for the running stretch of the clock).
sqlite::Result<Goal> map_goal_row(const sqlite::Statement& row, int64_t now_ms);
// The batch goal's item counts; other modes unchanged. The caller holds the database lock.
sqlite::Result<Goal> count_goal_items(sqlite::Database& db, Goal goal);
// The caller holds the database lock.
sqlite::Result<std::optional<Goal>> load_goal(sqlite::Database& db, int64_t goal_id);
// The chat's live goal (no thread matches NULL). The caller holds the database lock.
sqlite::Result<std::optional<Goal>> find_thread_goal(sqlite::Database& db, std::string_view agent_id,
                                                     std::optional<int64_t> thread_id);
// "Goal not found", or the database's text. Takes the lock itself.
Result<Goal> require_goal(core::Core& core, int64_t goal_id);
Result<Goal> goal_or_not_found(std::optional<Goal> goal);

sqlite::Result<GoalEvent> goal_event_from_row(const sqlite::Statement& row);
// id, key, input, status, attempts, result_json, error.
GoalItem goal_item_from_row(const sqlite::Statement& row);

// The goal's JSON form in its declared key order (replies); events sort it.
Json goal_json(const Goal& goal);
std::string write_goal_json(const Goal& goal);
// The reply of a goal command: the goal's compact JSON, or the error text.
Result<std::string> goal_reply_json(const Result<Goal>& goal);
Json goal_event_json(const GoalEvent& event);
Json goal_item_json(const GoalItem& item);

// A copy whose objects, nested ones too, hold their keys in byte order.
Json sorted_keys(const Json& value);
// A number, or null when it is not finite.
Json finite_or_null(double value);

}  // namespace pellakin::goals
