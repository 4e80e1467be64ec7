#include "engine/src/goals/goal_turns.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_stops.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::goals {
namespace {

std::string_view check_sentence(std::string_view kind) {
  if (kind == "both") return "the app runs the check command and an independent reviewer reads the facts";
  if (kind == "none") return "the goal ends when no item is left";
  if (kind == "command") return "the app runs the check command and only a pass counts";
  return "an independent reviewer judges it from facts the app gathers";
}

}  // namespace

std::string goal_turn_prompt(const Goal& g, bool can_use_tools, bool first, const std::string& ledger_tail,
                             const std::optional<TurnItem>& leased) {
  std::string out = fmt::format(
      "[Goal #{}] Keep working toward this goal. Condition (set by the user):\n{}\nRules: work in small verified steps; "
      "record progress with {}; do not ask whether to continue; if you need a decision only the user can make, call "
      "ask_user. Your own claim that the goal is met does not end it: {}.\n--- state (changes each turn) ---\n",
      g.id, g.condition,
      can_use_tools ? "goal_note (or end your reply with [[goal-note]] followed by one line)"
                    : "end your reply with [[goal-note]] followed by one line",
      check_sentence(g.check_kind));
  const double spend_left = std::max(0.0, g.max_cost_usd - (g.cost_usd + g.verifier_cost_usd));
  const int64_t tokens_left = std::max<int64_t>(0, g.max_tokens - g.tokens);
  const int64_t minutes_left = std::max<int64_t>(0, g.max_wall_minutes * 60000 - g.active_ms) / 60000;
  out += fmt::format("Iteration {} of {}. Budget left: ${:.2f} / {} tokens, {} min.\n", g.turns + 1, g.max_turns,
                     spend_left, tokens_left, minutes_left);
  if (g.last_check) out += fmt::format("Last check: {}\n", *g.last_check);
  if (g.detail) out += fmt::format("Verifier: {}\n", first_line_excerpt(*g.detail, 400));
  if (!ledger_tail.empty()) out += fmt::format("Ledger (latest):\n{}\n", ledger_tail);
  if (g.items) {
    const auto& c = *g.items;
    if (can_use_tools) {
      out += fmt::format(
          "[batch] Items: {}/{} done, {} failed. Take items with goal_next_item (max {} this turn) and report each with "
          "goal_item_done or goal_item_failed.\n",
          c.done, c.total, c.failed, g.items_per_turn);
    } else if (leased) {
      out += fmt::format(
          "[batch] Items: {}/{} done, {} failed. Work on this one item only (item {}, attempt {}):\n{}\nEnd your reply "
          "with [[item-done]] followed by a one-line JSON object of the result, or [[item-failed]] followed by the "
          "reason.\n",
          c.done, c.total, c.failed, leased->id, leased->attempts + 1, leased->input);
    } else {
      out += fmt::format("[batch] Items: {}/{} done, {} failed. No item is free now.\n", c.done, c.total, c.failed);
    }
  }
  if (first) {
    if (g.mode == "batch" && (!g.items || g.items->total == 0)) out += "First: add the items with goal_add_items.\n";
    else if (g.mode == "single") out += "First: write a short plan as goal_note lines.\n";
  }
  const bool from_ledger = first || !g.detail;
  out += fmt::format("Next step: {}", from_ledger ? std::string("continue from the ledger") : first_line_excerpt(*g.detail, 300));
  return out;
}

Result<run::Task> insert_goal_task(sqlite::Database& db, std::string_view agent_id, std::string_view prompt,
                                   std::optional<int64_t> thread_id, int64_t goal_id, bool no_secrets) {
  static const std::string sql = fmt::format(
      "INSERT INTO tasks (agent_id, prompt, status, thread_id, created_at, queue_order, source, goal_id, no_secrets) "
      "VALUES (?1, ?2, 'queued', ?3, ?4, (SELECT COALESCE(MAX(queue_order) + 1, 1) FROM tasks WHERE agent_id = ?1), "
      "?5, ?6, ?7) RETURNING {}",
      run::TASK_COLUMNS);
  auto st = db.query(sql, agent_id, prompt, thread_id, now_unix_ms(), std::string_view("goal"), goal_id, no_secrets);
  if (!st) return fail(st.error().message);
  auto row = st->step();
  if (!row) return fail(row.error().message);
  if (!*row) return fail("no task was inserted");
  auto task = run::map_task_row(*st);
  if (!task) return fail(task.error().message);
  return std::move(*task);
}

void queue_goal_turn(core::Core& core, const agent::Agent& agent, const Goal& goal, bool first, bool no_secrets) {
  const bool can_use_tools = agent.provider == "claude" && agent.access != "readonly";
  // The fresh session's clearing of the chat's session goes in before the turn exists, so the
  // turn never resumes the old one.
  const bool fresh = goal.turns + 1 > 1 && goal.fresh_every && *goal.fresh_every > 0 && goal.turns % *goal.fresh_every == 0;
  std::optional<agent::Agent> cleared_agent;
  const auto within = approvals::within_agent_reach(core, agent);  // takes the database lock itself
  // One transaction: the turn, its item's lease, the session's clearing and the goal's status all
  // go in or none does, so no turn works an item still free for the next one. A refusal pauses
  // the goal with the database's words rather than leaving it running with no turn.
  auto queued = core.with_db([&](sqlite::Database& db) -> Result<std::optional<run::Task>> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    auto busy = db.query_value<int64_t>(
        "SELECT EXISTS(SELECT 1 FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND status IN ('queued', 'running'))",
        goal.agent_id, goal.thread_id);
    if (!busy) return fail(busy.error().message);
    if (busy->value_or(1) != 0) {
      if (auto waits = db.execute("UPDATE goals SET status = 'waiting', waiting = 'followup' WHERE id = ?1 AND status = "
                                  "'running'",
                                  goal.id);
          !waits)
        return fail(waits.error().message);
      if (auto committed = tx->commit(); !committed) return fail(committed.error().message);
      return std::optional<run::Task>();
    }
    std::optional<TurnItem> leased;
    if (goal.mode == "batch" && !can_use_tools) {
      auto st = db.query(
          "SELECT id, input, attempts FROM goal_items WHERE goal_id = ?1 AND status = 'pending' ORDER BY id LIMIT 1",
          goal.id);
      if (!st) return fail(st.error().message);
      auto row = st->step();
      if (!row) return fail(row.error().message);
      if (*row) leased = TurnItem{st->int64(0), st->text(1), st->int64(2)};
    }
    const std::string prompt =
        rt::redact_secrets(goal_turn_prompt(goal, can_use_tools, first, goal_ledger_tail(db, goal.id, within), leased));
    if (fresh) {
      if (auto gone = db.execute("DELETE FROM provider_sessions WHERE agent_id = ?1 AND thread_id = ?2", goal.agent_id,
                                 goal.thread_id.value_or(0));
          !gone)
        return fail(gone.error().message);
      if (goal.thread_id) {
        if (auto cleared = db.execute("UPDATE threads SET session_id = NULL WHERE id = ?1", *goal.thread_id); !cleared)
          return fail(cleared.error().message);
      } else {
        static const std::string clear = fmt::format(
            "UPDATE agents SET session_id = NULL, context_tokens = 0 WHERE id = ?1 RETURNING {}", agent::AGENT_COLUMNS);
        auto st = db.query(clear, goal.agent_id);
        if (!st) return fail(st.error().message);
        auto row = st->step();
        if (!row) return fail(row.error().message);
        if (*row) {
          if (auto a = agent::agent_row_map(*st)) cleared_agent = std::move(*a);
        }
      }
    }
    auto task = insert_goal_task(db, goal.agent_id, prompt, goal.thread_id, goal.id, no_secrets);
    if (!task) return std::unexpected(task.error());
    if (leased) {
      if (auto lease = db.execute(
              "UPDATE goal_items SET status = 'in_flight', lease_task = ?2, attempts = attempts + 1, updated_at = ?3 "
              "WHERE id = ?1",
              leased->id, task->id, now_unix_ms());
          !lease)
        return fail(lease.error().message);
    }
    // A clock stopped by a usage wait starts again with the turn.
    if (auto running = db.execute(
            "UPDATE goals SET status = 'running', waiting = NULL, resumed_at = COALESCE(resumed_at, ?2) WHERE id = ?1",
            goal.id, now_unix_ms());
        !running)
      return fail(running.error().message);
    if (auto committed = tx->commit(); !committed) return fail(committed.error().message);
    return std::optional<run::Task>(std::move(*task));
  });
  if (!queued) {
    pause_goal(core, goal, "error", fmt::format("its next turn could not be queued ({})", queued.error()));
    return;
  }
  if (!*queued) return;
  if (fresh) {
    const core::WarmProcessKey chat(goal.agent_id, goal.thread_id);
    core::stop_warm_processes(*core.warm_processes, [&](const core::WarmProcessKey& key) { return key == chat; });
    if (cleared_agent) core::emit_agent_event(core, *cleared_agent);
  }
  core::wake_agent_loop_for_task(core, core::TaskEffect{(*queued)->agent_id, run::serialize_task(**queued)});
}

void queue_goal_wrap_up(core::Core& core, const Goal& goal, bool no_secrets) {
  if (goal.cost_usd + goal.verifier_cost_usd > 1.1 * goal.max_cost_usd) return;
  // The turn with its mark, or neither: unmarked, its answer would never become the report.
  auto queued = core.with_db([&](sqlite::Database& db) -> Result<run::Task> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    auto task = insert_goal_task(db, goal.agent_id,
                                 "Stop new work. Summarize progress, what is left, blockers and next steps in under 200 "
                                 "words.",
                                 goal.thread_id, goal.id, no_secrets);
    if (!task) return task;
    if (auto marked = db.execute("UPDATE goals SET wrap_up = ?2 WHERE id = ?1", goal.id, task->id); !marked)
      return fail(marked.error().message);
    if (auto committed = tx->commit(); !committed) return fail(committed.error().message);
    return std::move(*task);
  });
  if (!queued) {
    // The goal has ended already; the owner learns why no summary follows its report.
    const std::string told = fmt::format("Goal wrap-up not written: its turn could not be queued ({})", queued.error());
    add_goal_event(core, goal.id, std::nullopt, "end", told);
    chat::post_agent_message(core, goal.agent_id, goal.thread_id, "system", told);
    return;
  }
  core::wake_agent_loop_for_task(core, core::TaskEffect{queued->agent_id, run::serialize_task(*queued)});
}

void wait_goal_for(core::Core& core, const Goal& goal, std::string_view waiting) {
  auto waits = core.with_db([&](sqlite::Database& db) {
    return db.execute("UPDATE goals SET status = 'waiting', waiting = ?2 WHERE id = ?1 AND status = 'running'", goal.id,
                      waiting);
  });
  if (waits) return;
  // Left running with no turn of its own, nothing would ever take the goal up again.
  pause_goal(core, goal, "error",
             fmt::format("it could not wait for {} ({})",
                         waiting == "swarm" ? "the jobs its chat started" : "the chat's other work",
                         waits.error().message));
}

void park_goal_for_usage(core::Core& core, int64_t goal_id) {
  auto parked = core.with_db([&](sqlite::Database& db) {
    return db.execute(
        "UPDATE goals SET status = 'waiting', waiting = 'usage', "
        "active_ms = active_ms + CASE WHEN resumed_at IS NULL THEN 0 ELSE MAX(0, ?2 - resumed_at) END, "
        "resumed_at = NULL WHERE id = ?1 AND status IN ('running', 'waiting')",
        goal_id, now_unix_ms());
  });
  if (parked) {
    if (*parked > 0) emit_goal_event(core, goal_id);
    return;
  }
  // Left running, its clock would count the whole wait against its wall budget: it pauses
  // instead, its held turn cancelled with it, until the owner resumes it.
  auto goal = core.with_db([&](sqlite::Database& db) { return load_goal(db, goal_id); });
  if (!goal || !*goal || !is_working_status((*goal)->status)) return;
  pause_goal(core, **goal, "error", fmt::format("it could not wait for its usage limit ({})", parked.error().message));
  emit_goal_event(core, goal_id);
}

}  // namespace pellakin::goals
