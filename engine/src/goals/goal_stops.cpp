#include "engine/src/goals/goal_stops.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sqlite/column.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent/goal_followups.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_tables.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/goals/goal_turns.hpp"
#include "engine/src/run/child_guard.hpp"

namespace pellakin::goals {

void stop_goals(core::Core& core, std::string_view agent_id, ChatScope chats) {
  auto ids = core.with_db([&](sqlite::Database& db) {
    const char* base =
        "SELECT g.id FROM goals g WHERE g.agent_id = ?1 AND g.status IN ('running', 'waiting') "
        "AND EXISTS(SELECT 1 FROM tasks t WHERE t.agent_id = g.agent_id AND t.thread_id IS g.thread_id "
        "AND t.status = 'running')";
    if (chats.all_chats) return sqlite::query_column<int64_t>(db, std::string(base) + " ORDER BY g.id", agent_id);
    return sqlite::query_column<int64_t>(db, std::string(base) + " AND g.thread_id IS ?2 ORDER BY g.id", agent_id,
                                         chats.thread_id);
  });
  if (!ids) return;
  auto& tables = goal_tables(core);
  for (int64_t id : *ids) {
    if (tables.spare_set.with([&](auto& set) { return set.erase(id) > 0; })) continue;
    auto goal = require_goal(core, id);
    if (!goal) continue;
    (void)end_goal(core, *goal, "stopped", "user_stop", "Stopped by you");  // refused, it is paused and told
    emit_goal_event(core, id);
  }
}

Result<Goal> stop_goal(core::Core& core, int64_t goal_id) {
  auto goal = require_goal(core, goal_id);
  if (!goal) return goal;
  if (!is_live_status(goal->status)) return fail("Goal has ended");
  auto ended = end_goal(core, *goal, "stopped", "user_stop", "Stopped by you");
  auto running = core.with_db([&](sqlite::Database& db) {
    return sqlite::query_column<int64_t>(db, "SELECT id FROM tasks WHERE goal_id = ?1 AND status = 'running'", goal_id)
        .value_or(std::vector<int64_t>());
  });
  for (int64_t id : running) run::stop_task_run(core, id);
  auto now = goal_or_not_found(emit_goal_event(core, goal_id));
  if (!ended) return failf("The goal could not be stopped ({})", ended.error());
  return now;
}

Result<std::optional<Goal>> current_or_latest_goal(core::Core& core, std::string_view agent_id,
                                              std::optional<int64_t> thread_id) {
  if (!core::get_agent(core, agent_id)) return fail("agent not found");
  auto goal = core.with_db([&](sqlite::Database& db) -> sqlite::Result<std::optional<Goal>> {
    auto live = find_thread_goal(db, agent_id, thread_id);
    if (!live || *live) return live;
    auto newest = db.query_value<int64_t>(
        "SELECT id FROM goals WHERE agent_id = ?1 AND thread_id IS ?2 ORDER BY id DESC LIMIT 1", agent_id, thread_id);
    if (!newest) return std::unexpected(newest.error());
    if (!*newest) return std::optional<Goal>();
    return load_goal(db, **newest);
  });
  if (!goal) return fail(goal.error().message);
  return std::move(*goal);
}

Status end_goal(core::Core& core, const Goal& goal, std::string_view status, std::string_view reason,
                std::string_view detail) {
  agent::cancel_goal_followups(core, goal.agent_id, goal.thread_id);
  if (auto set = agent::set_goal_status(core, goal.id, status, reason, std::string(detail)); !set) {
    // Still running, it would go on past its end with nothing to take it up.
    pause_goal(core, goal, "error", fmt::format("its end ({}) could not be stored ({})", status, set.error()));
    return set;
  }
  add_goal_event(core, goal.id, std::nullopt, "end", fmt::format("{}: {}", status, detail));
  post_goal_report(core, goal, std::nullopt, goal_report_text(core, goal.id, std::nullopt));
  auto tasks = core.with_db([&](sqlite::Database& db) {
    return sqlite::query_column<int64_t>(db, "SELECT id FROM tasks WHERE goal_id = ?1 AND status IN ('queued', 'running')",
                                         goal.id)
        .value_or(std::vector<int64_t>());
  });
  for (int64_t task : tasks) abort_iteration_timer(core, task);
  return {};
}

void post_goal_report(core::Core& core, const Goal& goal, std::optional<int64_t> task_id, const std::string& report) {
  auto stored = core.with_db(
      [&](sqlite::Database& db) { return db.execute("UPDATE goals SET report = ?2 WHERE id = ?1", goal.id, report); });
  chat::post_agent_message(core, goal.agent_id, goal.thread_id, "system", report);
  if (stored) return;
  // The goal has ended either way; its card would show an older report, or none.
  const std::string told = fmt::format("Goal report not stored ({})", stored.error().message);
  add_goal_event(core, goal.id, task_id, "end", told);
  chat::post_agent_message(core, goal.agent_id, goal.thread_id, "system", told);
}

void end_goal_on_budget(core::Core& core, const Goal& goal, std::string_view budget, bool no_secrets) {
  if (end_goal(core, goal, "budget", budget, fmt::format("its {} budget is used up", budget)))
    queue_goal_wrap_up(core, goal, no_secrets);
  emit_goal_event(core, goal.id);
}

void pause_goal(core::Core& core, const Goal& goal, std::string_view reason, std::string_view message) {
  agent::cancel_goal_followups(core, goal.agent_id, goal.thread_id);
  if (auto set = agent::set_goal_status(core, goal.id, "paused", reason, std::nullopt); !set) {
    tell_goal_not_paused(core, goal, message, set.error());
    return;
  }
  add_goal_event(core, goal.id, std::nullopt, "pause", message);
  chat::post_agent_message(core, goal.agent_id, goal.thread_id, "system", fmt::format("Goal paused: {}", message));
}

void tell_goal_not_paused(core::Core& core, const Goal& goal, std::string_view message, std::string_view error) {
  // Its queued turns are gone already: the owner must know it neither goes on nor paused.
  const std::string told = fmt::format("Goal could not be paused ({}): {}", error, message);
  add_goal_event(core, goal.id, std::nullopt, "pause", told);
  chat::post_agent_message(core, goal.agent_id, goal.thread_id, "system", told);
}

void goal_yield_to_user(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                        int64_t task_id) {
  goal_tables(core).owner_tasks.with([&](auto& set) { set.insert(task_id); });
  auto goal = core.with_db([&](sqlite::Database& db) { return find_thread_goal(db, agent_id, thread_id); });
  if (!goal || !*goal) return;
  const Goal& g = **goal;
  if (!is_working_status(g.status)) return;
  if (g.on_message == "yield") {
    agent::cancel_goal_followups(core, agent_id, thread_id);
    auto running = core.with_db([&](sqlite::Database& db) {
      return sqlite::query_column<int64_t>(db,
                                           "SELECT id FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND "
                                           "status = 'running' AND source IN ('goal', 'continue')",
                                           agent_id, thread_id)
          .value_or(std::vector<int64_t>());
    });
    for (int64_t id : running) {
      goal_tables(core).stop_reasons.with([&](auto& map) { map[id] = "yield"; });
      run::stop_task_run(core, id);
    }
    add_goal_event(core, g.id, std::nullopt, "pause", "Your message goes first");
    return;
  }
  pause_goal(core, g, "user", "you sent a message. Resume it from the goal card.");
  emit_goal_event(core, g.id);
}

namespace {

int64_t changed_file_count(sqlite::Database& db, int64_t goal_id) {
  auto st = db.query("SELECT changes_json FROM tasks WHERE goal_id = ?1 AND changes_json IS NOT NULL", goal_id);
  if (!st) return 0;
  int64_t n = 0;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) return n;
    auto changes = json::parse(st->text(0));
    if (!changes || !changes->is_object()) continue;
    auto files = changes->find("files");
    if (files != changes->end() && files->is_array()) n += static_cast<int64_t>(files->size());
  }
}

}  // namespace

std::string goal_report_text(core::Core& core, int64_t goal_id, const std::optional<std::string>& next_steps) {
  auto loaded = core.with_db([&](sqlite::Database& db) { return load_goal(db, goal_id); });
  if (!loaded || !*loaded) return {};
  const Goal& g = **loaded;
  const int64_t files = core.with_db([&](sqlite::Database& db) { return changed_file_count(db, goal_id); });
  std::string out = fmt::format("Goal {}{}: {}", g.status, g.reason ? fmt::format(" ({})", *g.reason) : std::string(),
                                g.detail.value_or(""));
  out += fmt::format("\nTurns {} of {} · ${:.2f} of ${:.2f} (verifier ${:.2f}) · {} min · {} files changed", g.turns,
                     g.max_turns, g.cost_usd + g.verifier_cost_usd, g.max_cost_usd, g.verifier_cost_usd,
                     g.active_ms / 60000, files);
  if (g.items) {
    const auto& c = *g.items;
    out += fmt::format("\nItems: {} done, {} failed, {} left of {}", c.done, c.failed, c.pending + c.in_flight, c.total);
    core.with_db([&](sqlite::Database& db) {
      auto st = db.query(
          "SELECT key, COALESCE(error, '') FROM goal_items WHERE goal_id = ?1 AND status = 'failed' ORDER BY id LIMIT 10",
          goal_id);
      if (!st) return;
      for (;;) {
        auto row = st->step();
        if (!row || !*row) return;
        out += "\n- " + first_line_excerpt(fmt::format("{}: {}", st->text(0), st->text(1)), 200);
      }
    });
  }
  if (next_steps && !text::trim(*next_steps).empty()) {
    out += fmt::format("\nNext steps: {}", text::truncate_bytes(text::trim(*next_steps), 2000));
  }
  return out;
}

}  // namespace pellakin::goals
