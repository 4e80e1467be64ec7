// goal_edit and goal_estimate.
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/db/settings_rules.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/goals/goal_commands.hpp"
#include "engine/src/goals/goal_inputs.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_start.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::goals {
namespace {

Result<Goal> goal_edit_body(core::Core& core, const GoalEditInput& in) {
  auto goal = require_goal(core, in.goal_id);
  if (!goal) return goal;
  if (!is_live_status(goal->status)) return fail("Goal has ended");
  std::string condition = goal->condition;
  if (in.condition) {
    auto checked = checked_condition(*in.condition);
    if (!checked) return std::unexpected(checked.error());
    condition = std::move(*checked);
  }
  const GoalBudgetsInput b = in.budgets.value_or(GoalBudgetsInput{});
  double cost = goal->max_cost_usd;
  if (b.max_cost_usd) {
    if (!(*b.max_cost_usd > 0)) return fail("A goal needs a spend limit");
    auto checked = db::check_goal_spend_limit(*b.max_cost_usd);
    if (!checked) return std::unexpected(checked.error());
    cost = *checked;
  }
  if (cost - goal->max_cost_usd > 1e-9 && !consent_matches(in.consent_usd, cost)) return fail("Confirm the spend limit first");
  auto turns = db::check_goal_max_turns(b.max_turns.value_or(goal->max_turns));
  if (!turns) return std::unexpected(turns.error());
  auto wall = db::check_goal_wall_minutes(b.max_wall_minutes.value_or(goal->max_wall_minutes));
  if (!wall) return std::unexpected(wall.error());
  const int64_t tokens = b.max_tokens.value_or(goal->max_tokens);
  if (!in_goal_range(tokens, 1000, 1'000'000'000)) return fail("Goal token limit must be 1000 to 1000000000");
  const int64_t stall_after = b.stall_after.value_or(goal->stall_after);
  if (!in_goal_range(stall_after, 1, 20)) return fail("stallAfter must be 1 to 20");
  const int64_t iteration = b.iteration_minutes.value_or(goal->iteration_minutes);
  if (!in_goal_range(iteration, 1, 240)) return fail("iterationMinutes must be 1 to 240");
  GoalOptions current{goal->items_per_turn, goal->item_max_retries, goal->workers, goal->fresh_every, goal->on_message};
  auto options = resolve_goal_options(in.options, current, goal->on_message);
  if (!options) return std::unexpected(options.error());

  auto updated = core.with_db([&](sqlite::Database& db) {
    return db.execute(
        "UPDATE goals SET condition = ?2, max_cost_usd = ?3, consent_usd = MAX(COALESCE(consent_usd, 0), ?3), "
        "max_turns = ?4, max_wall_ms = ?5, max_tokens = ?6, stall_after = ?7, iteration_ms = ?8, items_per_turn = ?9, "
        "item_max_retries = ?10, fresh_every = ?11, on_message = ?12 WHERE id = ?1",
        in.goal_id, rt::redact_secrets(condition), cost, *turns, *wall * 60000, tokens, stall_after, iteration * 60000,
        options->items_per_turn, options->item_max_retries, options->fresh_every, options->on_message);
  });
  if (!updated) return fail(updated.error().message);
  const std::string suffix =
      condition != goal->condition ? fmt::format("; condition: {}", first_line_excerpt(condition, 200)) : std::string();
  add_goal_event(core, in.goal_id, std::nullopt, "edit",
                 fmt::format("Edited: ${:.2f} limit, {} turns, {} min{}", cost, *turns, *wall, suffix));
  return goal_or_not_found(emit_goal_event(core, in.goal_id));
}

Result<std::string> goal_estimate_body(core::Core& core, const GoalEstimateInput& in) {
  if (!core::get_agent(core, in.agent_id)) return fail("agent not found");
  auto settings = core::load_settings(core);
  if (!settings) return std::unexpected(settings.error());
  const GoalBudgetsInput b = in.budgets.value_or(GoalBudgetsInput{});
  const int64_t n = std::max<int64_t>(0, in.items.value_or(0));
  // A batch without items gets the turns a start would give it.
  const int64_t batch_turns = default_turn_budget(true, static_cast<std::size_t>(n), 10, settings->goal_default_max_turns);
  Json out = Json::object();
  out["maxCostUsd"] = finite_or_null(b.max_cost_usd.value_or(settings->goal_default_cost_usd));
  out["maxTurns"] = b.max_turns.value_or(in.mode == "batch" ? batch_turns : settings->goal_default_max_turns);
  out["maxWallMinutes"] = b.max_wall_minutes.value_or(settings->goal_default_wall_minutes);
  out["maxTokens"] = b.max_tokens.value_or(5'000'000);
  return json::write(out);
}

}  // namespace

Result<dispatch::BlockingJob> goal_edit_command(const dispatch::CommandContext& ctx, GoalEditInput in) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob(
      [core, in = std::move(in)]() -> dispatch::CommandReply { return goal_reply_json(goal_edit_body(*core, in)); });
}

Result<dispatch::BlockingJob> goal_estimate_command(const dispatch::CommandContext& ctx, GoalEstimateInput in) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob(
      [core, in = std::move(in)]() -> dispatch::CommandReply { return goal_estimate_body(*core, in); });
}

}  // namespace pellakin::goals
