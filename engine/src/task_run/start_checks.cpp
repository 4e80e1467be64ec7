#include "engine/src/task_run/start_checks.hpp"
#include "engine/src/telegram/telegram_reply.hpp"

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/sqlite/read_transaction.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/channels/channel_task_end.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/computer/stop_checks.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/pipeline/task_timings.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/run_queue.hpp"
#include "engine/src/run/task_event.hpp"

namespace pellakin::task_run {

std::optional<agent::Agent> load_run_agent(core::Core& core, const run::Task& task,
                                           std::optional<pipeline::ConnectorRemote>* remote) {
  return core.with_db([&](sqlite::Database& db) -> std::optional<agent::Agent> {
    sqlite::ReadTransaction moment(db);
    if (remote) *remote = pipeline::connector_remote_of_agent(db, task.agent_id);
    auto loaded = agent::load_agent(db, task.agent_id);
    if (!loaded || !*loaded) return std::nullopt;
    agent::Agent agent = std::move(**loaded);
    if (!task.thread_id) return agent;
    // A chat keeps its own session: a chat without one starts fresh, whatever the main chat has.
    agent.session_id.reset();
    if (auto st = db.query("SELECT session_id FROM threads WHERE id = ?1", *task.thread_id)) {
      if (auto row = st->step(); row && *row) agent.session_id = st->opt_text(0);
    }
    auto thread = chat::load_thread(db, *task.thread_id);
    if (thread && *thread) {
      const chat::Thread& t = **thread;
      if (t.workspace_state == "ready" && t.worktree_path) agent.workspace = *t.worktree_path;
      if (t.interaction == "plan") {
        agent.access = "readonly";
        agent.coding.interaction = "plan";
      }
    }
    return agent;
  });
}

bool agent_stop_held(core::Core& core, std::string_view agent_id) {
  if (!core.computer.agents.with([&](const auto& set) { return set.contains(std::string(agent_id)); })) return false;
  return computer::computer_stop_window_active(core, agent_id);
}

bool is_learn_task(const run::Task& task) { return task.source && *task.source == "learn"; }

core::OneShotReceiver<Json> enter_live_run(core::Core& core, int64_t task_id, const agent::Agent& agent) {
  auto [sender, receiver] = core::one_shot<Json>();
  const int64_t reach = approvals::start_run_reach(core, agent);  // takes the database lock itself
  core.live_turns.with([&](auto& map) {
    core::LiveTurn entry;
    entry.signal = std::move(sender);
    entry.agent_id = agent.id;
    entry.start_reach = reach;
    map.insert_or_assign(task_id, std::move(entry));
  });
  return std::move(receiver);
}

namespace {

void write_claim_timing(sqlite::Database& db, const run::Task& task) {
  if (!pipeline::ensure_task_timings_table_once(db)) return;
  const int64_t at = now_unix_ms();
  if (pipeline::timing_claimed(db, task.id, task.agent_id, task.created_at, at)) return;
  if (!pipeline::ensure_task_timings_table(db)) return;
  (void)pipeline::timing_claimed(db, task.id, task.agent_id, task.created_at, at);
}

std::optional<agent::Agent> write_agent_running(sqlite::Database& db, std::string_view agent_id) {
  static const std::string sql = std::string("UPDATE agents SET status = ?2, active_run = CASE WHEN ?2 = 'idle' "
                                             "THEN NULL ELSE active_run END WHERE id = ?1 RETURNING ") +
                                 std::string(agent::AGENT_COLUMNS);
  auto st = db.prepare(sql);
  if (!st) return std::nullopt;
  if (!st->bind_all(agent_id, std::string_view("running"))) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto mapped = agent::agent_row_map(*st);
  if (!mapped) return std::nullopt;
  return std::move(*mapped);
}

}  // namespace

void start_channel_task_run(core::Core& core, const run::Task& task) {
  if (!task.thread_id) return;
  core::EffectBatch batch;
  bool stop = core.with_db([&](sqlite::Database& db) -> bool {
    auto st = db.query(std::string("SELECT ") + std::string(channels::CHANNEL_TASK_COLUMNS) +
                           " FROM channel_tasks WHERE task_id = ?1",
                       task.id);
    std::optional<channels::ChannelTaskRow> channel_task;
    if (st) {
      if (auto row = st->step(); row && *row) channel_task = channels::map_channel_task_row(*st);
    }
    if (channel_task) {
      auto newest = db.query_value<int64_t>("SELECT COALESCE(MAX(id), 0) FROM messages WHERE thread_id = ?1",
                                            *task.thread_id);
      std::optional<int64_t> watermark;
      if (newest && *newest) watermark = **newest;
      core.channel_runs.with([&](auto& map) {
        core::ChannelRun entry;
        entry.watermark = watermark.value_or(0);
        map.insert_or_assign(task.id, std::move(entry));
      });
      if (channel_task->state != "queued") return true;
      return !channels::set_channel_task_state(db, channel_task->id, "running", batch);
    }
    auto exists = db.query_value<int64_t>("SELECT 1 FROM tasks WHERE id = ?1", task.id);
    return !exists || !*exists;
  });
  core::apply_effects(core, std::move(batch));
  if (stop) run::stop_task_run(core, task.id);
}

void set_agent_running(core::Core& core, std::string_view agent_id) {
  auto updated = core.with_db([&](sqlite::Database& db) { return write_agent_running(db, agent_id); });
  if (updated) core::emit_agent_event(core, *updated);
}

bool start_agent_run(core::Core& core, const run::Task& task, std::string_view agent_id,
                     const std::function<bool(sqlite::Database&)>& also) {
  bool answer = false;
  auto updated = core.with_db([&](sqlite::Database& db) -> std::optional<agent::Agent> {
    // Each write stands on its own, as separate commits would: a failed one leaves the others.
    auto tx = sqlite::Transaction::immediate(db);
    write_claim_timing(db, task);
    auto agent = write_agent_running(db, agent_id);
    answer = also && also(db);
    if (tx && !tx->commit()) {
      answer = false;  // nothing of it was written
      return std::nullopt;
    }
    return agent;
  });
  if (updated) core::emit_agent_event(core, *updated);
  return answer;
}

void cancel_task_run(core::Core& core, const run::RunEngine& engine, const run::Task& task) {
  auto cancelled = core.with_db([&](sqlite::Database& db) -> std::optional<run::Task> {
    auto t = run::set_task_status(db, task.id, "cancelled");
    if (!t || !*t) return std::nullopt;
    return std::move(**t);
  });
  if (!cancelled) return;
  run::emit_task_event(core, *cancelled);
  run::forget_first_served(core, task.id);
  telegram::telegram_after_run(core, task.id, "cancelled");
  channels::channel_task_end(core, *cancelled, "cancelled");
  if (engine.settle_workflow_step) engine.settle_workflow_step(core, *cancelled, "cancelled", std::nullopt);
}

}  // namespace pellakin::task_run
