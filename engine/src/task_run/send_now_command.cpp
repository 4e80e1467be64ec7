#include "engine/src/task_run/send_now_command.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sqlite/row_values.hpp"
#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/agent/queue_order.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/task_run/cancel_task_command.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/goals/goal_record.hpp"
#include "engine/src/goals/goal_tables.hpp"
#include "engine/src/pipeline/run_slot_check.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/claude/steer_channel.hpp"

namespace pellakin::task_run {
namespace {

// One running task of the agent: its chat and the folder it works in (none: the main workspace).
struct RunningTask {
  int64_t id = 0;
  std::optional<int64_t> thread_id;
  std::optional<std::string> folder;
};

// What the command reads in one hold of the database lock.
struct QueueView {
  run::Task task;
  std::optional<std::string> folder;
  std::optional<int64_t> head;
  std::vector<RunningTask> running;
  int64_t attachments = 0;
  bool held = false;                      // waiting for the owner's word on its approval
  std::optional<run::TaskSender> sender;  // the walled run that queued it
};

Result<QueueView> read_queue_view(sqlite::Database& db, const std::string& agent_id, int64_t task_id) {
  auto sql_fail = [](const sqlite::Error& e) { return fail(db::sql_error_text(e)); };
  QueueView view;
  auto st = db.query(fmt::format("SELECT {} FROM tasks WHERE id = ?1", run::TASK_COLUMNS), task_id);
  if (!st) return sql_fail(st.error());
  auto has = st->step();
  if (!has) return sql_fail(has.error());
  if (!*has) return fail("Task is not queued");
  auto task = run::map_task_row(*st);
  if (!task) return sql_fail(task.error());
  if (task->agent_id != agent_id || task->status != "queued") return fail("Task is not queued");
  view.task = std::move(*task);
  auto held = db.query_value<int64_t>("SELECT held_for IS NOT NULL FROM tasks WHERE id = ?1", task_id);
  if (!held) return sql_fail(held.error());
  view.held = held->value_or(0) != 0;
  auto sender = run::task_sender(db, task_id);
  if (!sender) return sql_fail(sender.error());
  view.sender = std::move(*sender);
  auto folder = db.query_value<std::optional<std::string>>(
      fmt::format("SELECT {} FROM tasks t LEFT JOIN threads q ON q.id = t.thread_id WHERE t.id = ?1",
                  pipeline::workspace_key("q")),
      task_id);
  if (!folder) return sql_fail(folder.error());
  if (*folder) view.folder = **folder;
  auto head = db.query_value<int64_t>(
      "SELECT id FROM tasks WHERE agent_id = ?1 AND status = 'queued' ORDER BY queue_order, id LIMIT 1", agent_id);
  if (!head) return sql_fail(head.error());
  view.head = *head;
  auto runs = db.query(fmt::format("SELECT t.id, t.thread_id, {} FROM tasks t LEFT JOIN threads r ON r.id = t.thread_id "
                                   "WHERE t.agent_id = ?1 AND t.status = 'running' ORDER BY t.id",
                                   pipeline::workspace_key("r")),
                       agent_id);
  if (!runs) return sql_fail(runs.error());
  for (;;) {
    auto row = runs->step();
    if (!row) return sql_fail(row.error());
    if (!*row) break;
    RunningTask r;
    sqlite::row::Reader read{*runs, std::nullopt};
    read(r.id, sqlite::row::integer, 0);
    read(r.thread_id, sqlite::row::opt_integer, 1);
    read(r.folder, sqlite::row::opt_text, 2);
    if (read.error) return sql_fail(*read.error);
    view.running.push_back(std::move(r));
  }
  auto count = db.query_value<int64_t>(
      "SELECT COUNT(*) FROM attachments a JOIN messages m ON a.message_id = m.id WHERE m.task_id = ?1", task_id);
  if (!count) return sql_fail(count.error());
  view.attachments = count->value_or(0);
  return view;
}

// The run the prompt is steered into or that is stopped for it; none when a slot is free for it.
struct Target {
  RunningTask run;
  bool same_chat = false;
};

std::optional<Target> choose_target(const QueueView& view, const agent::Agent& agent) {
  for (const auto& r : view.running)
    if (r.thread_id == view.task.thread_id) return Target{r, true};
  // The claim never starts a task beside a run in its own folder: that run is in the way too.
  for (const auto& r : view.running)
    if (r.folder == view.folder) return Target{r, false};
  const auto slots = pipeline::parallel_slots(agent.coding.enabled, agent.coding.parallel_runs);
  if (static_cast<int64_t>(view.running.size()) < slots) return std::nullopt;
  return Target{view.running.front(), false};
}

// The target's chat stopped, its live goal spared once by the stop. A stop of the whole agent
// (it works the screen) leaves the sent task queued: it is the one to start next.
Status stop_target_chat(core::Core& core, const agent::Agent& agent, const RunningTask& target, int64_t sent_task) {
  core.with_db([&](sqlite::Database& db) {
    auto goal = goals::find_thread_goal(db, agent.id, target.thread_id);
    if (goal && *goal) goals::goal_tables(core).spare_set.with([&](auto& set) { set.insert((*goal)->id); });
  });
  if (target.thread_id || agent.computer.enabled) return stop_chat_by_owner(core, agent, target.thread_id, sent_task);
  return stop_thread_run(core, agent.id, std::nullopt);
}

dispatch::CommandReply reply_word(std::string_view word) { return json::write(Json(word)); }

}  // namespace

rt::Task<dispatch::CommandReply> send_now_command(dispatch::CommandContext ctx, dispatch::AgentTaskRequest r) {
  const std::string& agent_id = r.agent_id;
  const int64_t task_id = r.task_id;
  core::CorePtr core = ctx.core;

  struct Plan {
    agent::Agent agent;
    QueueView view;
    std::optional<Target> target;
    bool steers = false;
  };
  auto planning = rt::run_blocking([&]() -> Result<Plan> {
    auto agent = core::get_agent(*core, agent_id);
    if (!agent) return fail("agent not found");
    auto view = core->with_db([&](sqlite::Database& db) { return read_queue_view(db, agent_id, task_id); });
    if (!view) return std::unexpected(view.error());
    if (view->held) {
      return fail(fmt::format("This task waits for your word in {}'s chat: allow it there to start it, or deny it.",
                              agent->name));
    }
    // Attachments are never steered, nor a walled run's task: the running turn may reach more than
    // today's settings say (they may have narrowed since it started), so it takes the stop, and its
    // start asks for the owner's word where it reaches more than its sender.
    const bool steers = view->attachments == 0 && !view->sender;
    if (view->head != task_id) {
      if (auto moved = agent::move_task_to_front(*core, task_id, view->head); !moved)
        return std::unexpected(moved.error());
    }
    auto target = choose_target(*view, *agent);
    return Plan{std::move(*agent), std::move(*view), std::move(target), steers};
  });
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::unexpected(plan.error());
  if (!plan->target) co_return reply_word("next");
  const Target target = *plan->target;

  if (target.same_chat && plan->steers) {
    auto delivering = turn::deliver_steer(core, agent_id, plan->view.task.prompt, target.run.id);
    if (co_await std::move(delivering)) {
      auto cancelling = rt::run_blocking([&]() -> Status { return agent::cancel_queued_task(*core, task_id); });
      auto cancelled = co_await std::move(cancelling);
      if (!cancelled) co_return std::unexpected(cancelled.error());
      co_return reply_word("steered");
    }
  }
  auto stopping = rt::run_blocking([&]() -> Status { return stop_target_chat(*core, plan->agent, target.run, task_id); });
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return std::unexpected(stopped.error());
  co_return reply_word("stopped");
}

}  // namespace pellakin::task_run
