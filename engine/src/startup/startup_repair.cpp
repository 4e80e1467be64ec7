#include "engine/src/startup/startup_repair.hpp"

#include <fmt/format.h>

#include "base/core/clock.hpp"
#include "base/sqlite/column.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/channels/channel_dispatch.hpp"
#include "engine/src/chat/cut_turn.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/run/model_return.hpp"
#include "engine/src/workflows/workflow_records.hpp"

namespace pellakin::startup {
namespace {

template <class T>
Status as_status(const sqlite::Result<T>& r) {
  if (!r) return fail(r.error().message);
  return {};
}

// Pairs of run id and a true/false column.
sqlite::Result<std::vector<std::pair<int64_t, bool>>> collect_run_flags(sqlite::Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  std::vector<std::pair<int64_t, bool>> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.emplace_back(st->int64(0), st->int64(1) != 0);
  }
}

Status return_agents_from_usage_limits(sqlite::Database& db) {
  // Only the agents that wait to switch back: most have nothing stored, and then the long
  // record query is not even compiled.
  auto waiting = db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM agents WHERE usage_limit_return IS NOT NULL)");
  if (!waiting) return fail(waiting.error().message);
  if (waiting->value_or(0) == 0) return {};
  static const std::string sql = fmt::format(
      "SELECT {} FROM agents WHERE usage_limit_return IS NOT NULL ORDER BY created_at, rowid", agent::AGENT_COLUMNS);
  auto st = db.prepare(sql);
  if (!st) return fail(st.error().message);
  auto agents = agent::collect_agents(*st);
  if (!agents) return fail(agents.error().message);
  for (const auto& agent : *agents) {
    if (!agent.usage_limit_return) continue;
    const auto& ret = *agent.usage_limit_return;
    auto resolves = run::provider_resolves(db, ret.provider);
    if (resolves && *resolves) {
      if (auto r = run::switch_back_model(db, agent, ret); !r) return fail(r.error().message);
      continue;
    }
    // The provider is gone (or can't be looked up): the agent stays where it is.
    run::ModelFields keep{agent.provider, agent.model, agent.effort, agent.context_window, std::nullopt,
                     agent.context_tokens};
    if (auto r = run::update_agent_model_row(db, agent.id, keep); !r) return fail(r.error().message);
  }
  return {};
}

// What had queued a turn the stop cut off: its note says how to go on (only the owner's own
// message is to be sent again).
enum class CutTurn { owner = 0, goal = 1, continuation = 2, routine = 3, routine_off = 4, channel = 5, workflow = 6, engine = 7 };

// How to go on, after the note's first sentence.
std::string_view how_to_go_on(CutTurn turn) {
  switch (turn) {
    case CutTurn::goal:
      return "Its goal is paused: resume it from the goal card.";
    case CutTurn::continuation:
      return "It was an automatic continuation: send a message to go on.";
    case CutTurn::routine:
      return "It was a run of its routine, which runs again at its next time.";
    case CutTurn::routine_off:
      return "It was a run of its routine, which is off: run the routine again to go on.";
    case CutTurn::channel:
      return "Its channel task stopped when the app closed: ask again in the channel.";
    case CutTurn::workflow:
      return "Its workflow run failed: Interrupted by restart.";
    case CutTurn::engine:
      return "The engine had started it itself: send a message to go on.";
    case CutTurn::owner:
      break;
  }
  return "Send the message again to go on.";
}

std::string stopped_turn_note(CutTurn turn) {
  return fmt::format("Stopped: the engine stopped while this turn was running. {}", how_to_go_on(turn));
}

// A turn still running when the engine stopped (Ctrl-C, a stop, a crash) ends failed; its chat
// says why, as every other failed turn's does, and the steps it left open end failed with it
// (else they would show as running for good).
Status note_stopped_turns(sqlite::Database& db) {
  // What queued each turn, in the order of CutTurn; a channel's or a workflow's turn first, as
  // neither is the owner's message whatever else it carries.
  auto st = db.prepare(
      "SELECT t.agent_id, t.thread_id, CASE "
      "WHEN EXISTS(SELECT 1 FROM goals g WHERE g.id = t.goal_id AND g.status IN ('running', 'waiting', 'paused')) "
      "THEN 1 "
      "WHEN EXISTS(SELECT 1 FROM channel_tasks c WHERE c.task_id = t.id) THEN 5 "
      "WHEN EXISTS(SELECT 1 FROM workflow_steps s WHERE s.task_id = t.id) THEN 6 "
      "WHEN t.routine_id IS NOT NULL THEN CASE WHEN EXISTS(SELECT 1 FROM routines r WHERE r.id = t.routine_id AND "
      "r.enabled) THEN 3 ELSE 4 END "
      "WHEN t.source = 'continue' THEN 2 "
      "WHEN t.source IN ('goal', 'verify', 'swarm', 'learn', 'warm_ping', 'warm_compact') THEN 7 "
      "ELSE 0 END, t.id, x.subagents FROM tasks t LEFT JOIN task_extras x ON x.task_id = t.id "
      "WHERE t.status = 'running' ORDER BY t.id");
  if (!st) return fail(st.error().message);
  struct Cut {
    std::string agent;
    std::optional<int64_t> thread;
    CutTurn turn;
    int64_t task;
    std::optional<std::string> subagents;
  };
  std::vector<Cut> cut;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error().message);
    if (!*row) break;
    cut.push_back(Cut{st->text(0), st->opt_int64(1), static_cast<CutTurn>(st->int64(2)), st->int64(3), st->opt_text(4)});
  }
  for (const auto& c : cut) {
    if (auto closed = chat::close_cut_turn(db, c.agent, c.thread, c.task, c.subagents); !closed)
      return fail(closed.error().message);
    if (auto posted = chat::insert_message(db, c.agent, c.thread, "system", stopped_turn_note(c.turn)); !posted)
      return fail(posted.error().message);
  }
  return {};
}

}  // namespace

Status repair_database_after_restart(sqlite::Database& db) {
  if (auto r = note_stopped_turns(db); !r) return r;
  if (auto r = as_status(db.exec("UPDATE tasks SET status = 'failed' WHERE status = 'running';"
                                 "UPDATE agents SET status = 'idle' WHERE status = 'running';"
                                 "UPDATE agents SET active_run = NULL WHERE active_run IS NOT NULL;"
                                 "UPDATE threads SET workspace_state = 'failed', workspace_error = 'Interrupted by a "
                                 "restart' WHERE workspace_state = 'creating';"));
      !r) {
    return r;
  }
  if (auto r = as_status(db.exec("DELETE FROM budget_reservations")); !r) return r;
  if (auto r = as_status(
          db.execute("UPDATE approvals SET status = 'expired', resolved_at = ?1 WHERE status = 'pending'", now_unix_ms()));
      !r) {
    return r;
  }
  // A task held for the owner's word lost its approval with them: judged and asked again when it
  // comes up.
  if (auto r = as_status(db.exec("UPDATE tasks SET held_for = NULL WHERE held_for IS NOT NULL")); !r) return r;
  // The active time since the goal last resumed is credited; a resume time in the future (the
  // clock moved back) credits nothing.
  if (auto r = as_status(db.execute(
          "UPDATE goals SET status = 'paused', reason = 'restart', waiting = NULL, "
          "active_ms = active_ms + CASE WHEN resumed_at IS NOT NULL AND ?1 > resumed_at THEN ?1 - resumed_at ELSE 0 END, "
          "resumed_at = NULL WHERE status IN ('running', 'waiting')",
          now_unix_ms()));
      !r) {
    return r;
  }
  if (auto r = as_status(db.exec("UPDATE tasks SET status = 'cancelled' WHERE status = 'queued' AND source IN "
                                 "('goal', 'continue');"
                                 "UPDATE goal_items SET status = 'pending', lease_task = NULL WHERE status = "
                                 "'in_flight';"));
      !r) {
    return r;
  }
  return return_agents_from_usage_limits(db);
}

Status recover_channel_tasks(core::Core& core) {
  core::EffectBatch batch;
  auto done = core.with_db([&](sqlite::Database& db) -> Status {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    std::vector<channels::ChannelTaskRow> stuck;
    {
      std::string cols;
      for (std::string_view rest = channels::CHANNEL_TASK_COLUMNS;;) {
        auto comma = rest.find(", ");
        cols += "ct." + std::string(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        cols += ", ";
        rest.remove_prefix(comma + 2);
      }
      auto st = db.prepare(fmt::format(
          "SELECT {} FROM channel_tasks ct LEFT JOIN tasks t ON t.id = ct.task_id WHERE ct.state = 'running' "
          "OR (ct.state = 'queued' AND t.status IN ('failed', 'cancelled', 'done')) ORDER BY ct.id",
          cols));
      if (!st) return fail(st.error().message);
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error().message);
        if (!*row) break;
        stuck.push_back(channels::map_channel_task_row(*st));
      }
    }
    for (const auto& task : stuck) {
      if (auto r = channels::set_channel_task_state(db, task.id, "failed", batch); !r) return fail(r.error().message);
      auto agent = agent::load_agent(db, task.agent_id);
      if (!agent) return fail(agent.error().message);
      std::string name = *agent ? (*agent)->name : "A removed agent";
      auto posted = channels::post_system_message(db, task.channel_id, fmt::format("{}'s task stopped when the app closed", name),
                                        batch);
      if (!posted) return fail(posted.error().message);
    }
    auto channels = sqlite::query_column<int64_t>(db, "SELECT DISTINCT channel_id FROM channel_tasks WHERE state = 'queued'");
    if (!channels) return fail(channels.error().message);
    for (int64_t channel : *channels) {
      if (auto r = channels::start_channel_task(db, channel, batch); !r) return r;
    }
    return as_status(tx->commit());
  });
  if (!done) return done;  // the batch goes with the rolled-back transaction
  core::apply_effects(core, std::move(batch));
  return {};
}

Status recover_workflow_runs(core::Core& core) {
  std::vector<int64_t> ended;
  auto done = core.with_db([&](sqlite::Database& db) -> Status {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    // A run whose current step's task still waits in a queue goes on after the restart.
    auto running = sqlite::query_column<int64_t>(
        db,
        "SELECT r.id FROM workflow_runs r WHERE r.status = 'running' AND NOT EXISTS ("
        "SELECT 1 FROM workflow_steps s JOIN tasks t ON t.id = s.task_id WHERE s.run_id = r.id "
        "AND s.status = 'running' AND t.status = 'queued') ORDER BY r.id");
    if (!running) return fail(running.error().message);
    // So does a run waiting for a timed wake-up.
    auto waiting = collect_run_flags(
        db,
        "SELECT r.id, EXISTS (SELECT 1 FROM workflow_steps s WHERE s.run_id = r.id AND s.status = 'waiting' AND "
        "s.approval_id IS NOT NULL) FROM workflow_runs r WHERE r.status = 'waiting' AND NOT EXISTS (SELECT 1 FROM "
        "workflow_steps s WHERE s.run_id = r.id AND s.status = 'waiting' AND s.wake_at IS NOT NULL) ORDER BY r.id");
    if (!waiting) return fail(waiting.error().message);
    std::vector<std::pair<int64_t, const char*>> runs;
    for (int64_t id : *running) runs.emplace_back(id, "Interrupted by restart");
    for (auto [id, on_approval] : *waiting) runs.emplace_back(id, on_approval ? "Approval expired" : "Interrupted by restart");
    for (auto [id, reason] : runs) {
      auto steps = db.execute(
          "UPDATE workflow_steps SET status = 'failed', output = ?2, finished_at = ?3 WHERE run_id = ?1 AND status IN "
          "('pending', 'running', 'waiting')",
          id, reason, now_unix_ms());
      if (!steps) return fail(steps.error().message);
      if (auto r = workflows::finish_workflow_run(db, id, "failed", reason); !r) return fail(r.error().message);
      ended.push_back(id);
    }
    return as_status(tx->commit());
  });
  if (!done) return done;
  for (int64_t id : ended) workflows::emit_workflow_run(core, id);
  return {};
}

}  // namespace pellakin::startup
