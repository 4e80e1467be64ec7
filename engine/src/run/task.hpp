#pragma once
// The task record: one row of `tasks`, read through TASK_COLUMNS, and its one JSON form (the
// `agent://task` payload and command replies carry the same keys).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/out_of_line_members.hpp"
#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/run/task_changes.hpp"

namespace pellakin::run {

// The workspace checkpoints around a run; present when any of before, after or files is stored.
struct TaskCheckpoint {
  std::optional<std::string> before;
  std::optional<std::string> after;
  int64_t files = 0;
  int64_t add = 0;
  int64_t del = 0;
  bool operator==(const TaskCheckpoint&) const = default;
};

struct Task {
  int64_t id = 0;
  std::string agent_id;
  std::string prompt;
  std::string status;  // "queued", "running", "done", "failed", "cancelled"
  std::optional<int64_t> routine_id;
  std::optional<double> cost_usd;
  std::optional<int64_t> duration_ms;
  std::optional<TaskChanges> changes;
  int64_t created_at = 0;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> thread_id;
  std::optional<TaskCheckpoint> checkpoint;
  std::optional<std::string> model;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t cache_write_1h_tokens = 0;
  std::optional<double> cache_hit_ratio;  // derived when the row is read
  std::optional<std::string> saver_brevity;
  std::optional<std::string> route_tier;
  std::optional<std::string> route_source;
  std::optional<std::string> source;  // what queued it; none for ordinary prompts
  std::optional<int64_t> goal_id;
  // Defined in task.cpp, not in every file that copies or moves a task.
  PELLAKIN_OUT_OF_LINE_MEMBERS(Task);

  bool operator==(const Task&) const = default;
};

// The select list of every query that yields whole tasks (queue_order and no_secrets are read
// by their own queries).
extern const std::string_view TASK_COLUMNS;

sqlite::Result<Task> map_task_row(const sqlite::Statement& row);

// cache read / (cache read + cache write + input); none when that total is 0.
std::optional<double> cache_hit_ratio(int64_t cache_read, int64_t cache_write, std::optional<int64_t> input);

template <class... A>
sqlite::Result<Task> query_row_task(sqlite::Statement& st, const A&... args) {
  if (auto n = agent::expect_parameter_count(st, static_cast<int>(sizeof...(A))); !n) return std::unexpected(n.error());
  if (auto b = st.bind_all(args...); !b) return std::unexpected(b.error());
  auto has = st.step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return std::unexpected(agent::no_rows_error());
  return map_task_row(st);
}

// The agent whose run queued a task through its tools (a message, a file, a channel request, a
// made agent's first task) and what that run reached (the approvals' reach grants, with what the
// owner allowed): the task is judged again when it comes up, even once the sender is gone.
struct TaskSender {
  std::string agent_id;
  uint8_t reach = 0;
  // The sender once the owner allowed what the receiver reaches beyond it.
  TaskSender widened(uint8_t gained) const { return {agent_id, static_cast<uint8_t>(reach | gained)}; }
  bool operator==(const TaskSender&) const = default;
};
// The sender of work an agent's own run left for later (a follow-up, a wait's wake message):
// that run, with the reach stored beside the work; none for the user's own.
inline std::optional<TaskSender> own_run_sender(std::string_view agent_id, std::optional<int64_t> reach) {
  if (!reach) return std::nullopt;
  return TaskSender{std::string(agent_id), static_cast<uint8_t>(*reach)};
}

// Queues a new task at the back of the agent's queue, counted for the goal working on its chat
// when there is one. The caller holds the database lock, then announces the task and wakes the
// agent's run loop after releasing it.
Result<Task> insert_task(sqlite::Database& db, std::string_view agent_id, std::string_view prompt,
                         std::optional<int64_t> routine_id, std::optional<int64_t> thread_id,
                         const std::optional<std::string>& source, bool no_secrets,
                         const std::optional<TaskSender>& sender = std::nullopt);

// The task's sender; none for the user's own and the engine's tasks, and for tasks of older files.
sqlite::Result<std::optional<TaskSender>> task_sender(sqlite::Database& db, int64_t task_id);

// How many of the agent's tasks are queued.
sqlite::Result<int64_t> count_queued_tasks(sqlite::Database& db, std::string_view agent_id);

// The JSON form in reply order; the event writer sorts its keys.
Json serialize_task(const Task& task);
void write_task_json(const Task& task, std::string& out);

}  // namespace pellakin::run
