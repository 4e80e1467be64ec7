#include "engine/src/task_run/goal_step.hpp"

#include <fmt/format.h>

#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/one_shot.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_stops.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/goals/goal_turns.hpp"
#include "engine/src/goals/goal_verifier.hpp"
#include "engine/src/task_run/run_end_check.hpp"

namespace pellakin::task_run {
namespace {

enum class GoalCommandResult { not_run, passed, failed };

struct GoalCheckOutcome {
  std::string command;
  bool passed = false;
  std::string output;
};

rt::Task<GoalCheckOutcome> run_goal_command(core::CorePtr core, const GoalStepInput& in, const goals::Goal& goal) {
  const auto thread = goal.thread_id ? approvals::ThreadSelector::of(*goal.thread_id)
                                     : approvals::ThreadSelector::no_thread();
  const std::string folder = approvals::thread_workdir(*core, in.agent.workspace, thread);
  std::optional<CheckChoice> choice;
  if (goal.check_command && !goal.check_command->empty()) {
    choice = CheckChoice{*goal.check_command, *goal.check_command, false};
  } else {
    choice = detect_check_command(in.agent.coding, folder, in.agent.access, core->child_path.snapshot());
  }
  if (!choice) co_return GoalCheckOutcome{"check", false, "This bot has no check any more"};
  if (in.run_check && (in.run_check->command == choice->label || in.run_check->command == choice->command)) {
    co_return GoalCheckOutcome{choice->command, false, in.run_check->output};
  }
  // The step itself is never stopped: its stop signal stays open while the check runs.
  auto [keep_open, never] = core::one_shot<Json>();
  CheckRun run{in.agent, goal.thread_id, *choice, folder};
  CheckVerdict verdict;
  {
    auto checking = run_end_checks(core, std::move(run), never);
    verdict = co_await std::move(checking);
  }
  if (verdict.kind == CheckVerdict::Kind::passed) co_return GoalCheckOutcome{choice->command, true, {}};
  co_return GoalCheckOutcome{choice->command, false, verdict.text};
}

bool goal_settled(const goals::Goal& goal) {
  if (!goal.items) return true;
  return goal.items->total >= 1 && goal.items->pending + goal.items->in_flight == 0;
}

std::string met_text(const goals::Goal& goal) {
  if (goal.check_kind == "none") return "every item is settled";
  if (goal.check_kind == "command") return "the check passed";
  return goal.detail.value_or("met");
}

// The check's line is the goal's `last_check` and its ledger line together. A changed result
// is progress and resets the stall count; the first check resets nothing.
Status store_check_result(core::Core& core, const goals::Goal& goal, int64_t task_id, const std::string& line) {
  const bool changed = goal.last_check && *goal.last_check != line;
  auto stored = core.with_db([&](sqlite::Database& db) -> Result<goals::GoalEvent> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    if (auto set = db.execute("UPDATE goals SET last_check = ?2, stall = CASE WHEN ?3 THEN 0 ELSE stall END WHERE id = ?1",
                              goal.id, line, changed);
        !set)
      return fail(set.error().message);
    auto event = goals::insert_goal_event(db, goal.id, task_id, "check", line);
    if (!event) return fail(event.error().message);
    if (auto committed = tx->commit(); !committed) return fail(committed.error().message);
    return std::move(*event);
  });
  if (!stored) return std::unexpected(stored.error());
  goals::publish_goal_event(core, *stored);
  return {};
}

rt::Task<void> goal_step(core::CorePtr core, GoalStepInput in) {
  const bool no_secrets = goals::task_no_secrets(*core, in.task_id);

  auto loaded = goals::require_goal(*core, in.goal_id);
  if (!loaded || loaded->status != "running") co_return;
  goals::Goal goal = std::move(*loaded);
  const bool settled = goal_settled(goal);
  GoalCommandResult command = GoalCommandResult::not_run;
  bool verdict_met = false;
  std::optional<std::string> unstored;  // what of the check or the review was not stored, and why

  if (settled && (goal.check_kind == "command" || goal.check_kind == "both")) {
    GoalCheckOutcome outcome;
    {
      auto checking = run_goal_command(core, in, goal);
      outcome = co_await std::move(checking);
    }
    if (!outcome.passed) in.facts += fmt::format("\nCheck output (tail):\n{}", goals::tail_bytes(outcome.output, 2048));
    const std::string line = fmt::format("{} {}", outcome.command, outcome.passed ? "pass" : "fail");
    in.facts += fmt::format("\nCheck: {}", line);
    if (auto stored = store_check_result(*core, goal, in.task_id, line); !stored)
      unstored = fmt::format("its check's result could not be stored ({})", stored.error());
    command = outcome.passed ? GoalCommandResult::passed : GoalCommandResult::failed;
  }
  if (!unstored && settled &&
      (goal.check_kind == "verifier" || (goal.check_kind == "both" && command == GoalCommandResult::passed))) {
    Result<bool> verdict;
    {
      auto verifying = goals::verify_goal(core, goal, in.facts, in.claim, in.task_id);
      verdict = co_await std::move(verifying);
    }
    if (verdict) verdict_met = *verdict;
    else unstored = fmt::format("its verdict could not be stored ({})", verdict.error());
  }

  auto fresh = goals::require_goal(*core, in.goal_id);
  if (!fresh || fresh->status != "running") co_return;
  goal = std::move(*fresh);
  if (unstored) {
    // Without its check, verdict and spend the goal would go on blind to its budget and streaks.
    goals::pause_goal(*core, goal, "error", *unstored);
    goals::emit_goal_event(*core, goal.id);
    co_return;
  }

  const bool passed = command == GoalCommandResult::passed;
  const bool met = settled && (goal.check_kind == "none" || (goal.check_kind == "command" && passed) ||
                               (goal.check_kind == "both" && passed && verdict_met) ||
                               (goal.check_kind != "none" && goal.check_kind != "command" &&
                                goal.check_kind != "both" && verdict_met));
  if (met) {
    (void)goals::end_goal(*core, goal, "met", "met", met_text(goal));  // refused, paused and told
  } else if (goal.impossible >= 2) {
    (void)goals::end_goal(*core, goal, "failed", "impossible", goal.detail.value_or("the verifier found it impossible"));
  } else if (goal.unreadable >= 3) {
    goals::pause_goal(*core, goal, "verifier", "the verifier could not be read three times in a row");
  } else if (goal.turns >= goal.max_turns) {
    goals::end_goal_on_budget(*core, goal, "turns", no_secrets);
    co_return;
  } else if (goal.active_ms >= goal.max_wall_minutes * 60000) {
    goals::end_goal_on_budget(*core, goal, "wall", no_secrets);
    co_return;
  } else if (goal.cost_usd + goal.verifier_cost_usd >= goal.max_cost_usd) {
    goals::end_goal_on_budget(*core, goal, "cost", no_secrets);
    co_return;
  } else if (goal.tokens >= goal.max_tokens) {
    goals::end_goal_on_budget(*core, goal, "tokens", no_secrets);
    co_return;
  } else if (goal.stall >= goal.stall_after) {
    if (goals::end_goal(*core, goal, "stalled", "stall", fmt::format("no progress in {} turns in a row", goal.stall)))
      goals::queue_goal_wrap_up(*core, goal, no_secrets);
  } else if (goals::other_tasks_in_thread(*core, goal.agent_id, goal.thread_id, -1)) {
    goals::wait_goal_for(*core, goal, "followup");
  } else {
    auto agent = core::get_agent(*core, goal.agent_id);
    if (!agent) co_return;
    goals::queue_goal_turn(*core, *agent, goal, false, no_secrets);
  }
  goals::emit_goal_event(*core, goal.id);
}

}  // namespace

void spawn_goal_step(core::CorePtr core, GoalStepInput input) { rt::spawn(goal_step(std::move(core), std::move(input))); }

}  // namespace pellakin::task_run
