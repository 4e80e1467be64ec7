#include "engine/src/goals/goal_start.hpp"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/permission.hpp"
#include "engine/src/approvals/shell_policy.hpp"
#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/db/settings_rules.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/goals/goal_items.hpp"
#include "engine/src/goals/goal_ledger.hpp"
#include "engine/src/goals/goal_text.hpp"
#include "engine/src/goals/goal_turns.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::goals {
namespace {

struct Resolved {
  std::optional<std::string> check_command;
  int64_t max_turns = 0;
  int64_t wall_minutes = 0;
  double cost = 0;
  int64_t tokens = 0;
  int64_t stall_after = 0;
  int64_t iteration_minutes = 0;
  GoalOptions options;
};

// The check command to store (none: detected at each turn), or the refusal.
Result<std::optional<std::string>> screen_goal_check_command(core::Core& core, const agent::Agent& agent,
                                                             std::optional<int64_t> thread_id,
                                                             const std::optional<std::string>& command) {
  const std::string folder = approvals::thread_workdir(
      core, agent.workspace, thread_id ? approvals::ThreadSelector::of(*thread_id) : approvals::ThreadSelector::no_thread());
  std::string_view trimmed = command ? text::trim(*command) : std::string_view();
  if (trimmed.empty()) {
    // No workspace check is detected yet, so a blank command has nothing to fall back on.
    return fail("This bot has no check; enter a check command");
  }
  std::vector<std::string> allowed;
  if (agent.coding.enabled) allowed = approvals::normalize_allowed_commands(agent.coding.allow_commands);
  auto verdict = approvals::shell_policy_check(folder, trimmed, allowed);
  using Kind = approvals::ShellVerdict::Kind;
  if (verdict.kind == Kind::ask) return fail("The check is not allowed: the shell policy would ask for it");
  if (verdict.kind == Kind::deny) return failf("The check is not allowed: {}", verdict.message);
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace

int64_t default_turn_budget(bool batch, std::size_t items, std::optional<int64_t> items_per_turn,
                            int64_t default_turns) {
  if (!batch || items == 0) return default_turns;
  int64_t per = items_per_turn.value_or(10);
  if (per < 2) per = 1;
  const double t = std::ceil(static_cast<double>(items) / static_cast<double>(per)) * 1.5 + 5;
  return std::min<int64_t>(500, static_cast<int64_t>(std::trunc(t)));
}

bool consent_matches(std::optional<double> consent, double limit) {
  return consent && std::fabs(*consent - limit) <= 1e-9;
}

Result<std::string> checked_condition(std::string_view condition) {
  std::string_view trimmed = text::trim(condition);
  if (trimmed.empty()) return fail("Condition must not be blank");
  if (text::char_count(trimmed) > 4000) return fail("Condition is too long");
  return std::string(trimmed);
}

bool claude_cli_available(core::Core& core) {
  const std::string path = core.child_path.snapshot();
  if (core::find_user_program(core.claude_program, path)) return true;
  std::error_code ec;
  return std::filesystem::exists(core.claude_program, ec);
}

Result<Goal> goal_start_body(core::Core& core, const GoalStartInput& in) {
  auto agent = core::get_agent(core, in.agent_id);
  if (!agent) return fail("agent not found");
  if (auto ok = core.with_db([&](sqlite::Database& db) { return chat::check_agent_thread(db, in.agent_id, in.thread_id); });
      !ok) {
    return std::unexpected(ok.error());
  }
  auto condition = checked_condition(in.condition);
  if (!condition) return std::unexpected(condition.error());
  if (in.mode != "single" && in.mode != "batch") return fail("Mode must be single or batch");
  const bool batch = in.mode == "batch";
  const std::string& kind = in.check.kind;
  if (kind != "verifier" && kind != "command" && kind != "both" && !(batch && kind == "none"))
    return fail("Check must be verifier, command or both");
  if (in.thread_id) {
    if (auto thread = chat::load_thread_locked(core, *in.thread_id); thread && thread->interaction == "plan")
      return fail("Leave plan mode to start a goal");
  }
  auto live = core.with_db([&](sqlite::Database& db) { return find_thread_goal(db, in.agent_id, in.thread_id); });
  if (!live) return fail(live.error().message);
  if (*live) return fail("This chat already has a goal");
  auto settings = core::load_settings(core);
  if (!settings) return std::unexpected(settings.error());

  Resolved r;
  if (!in.budgets.max_cost_usd || !(*in.budgets.max_cost_usd > 0)) return fail("A goal needs a spend limit");
  auto cost = db::check_goal_spend_limit(*in.budgets.max_cost_usd);
  if (!cost) return std::unexpected(cost.error());
  r.cost = *cost;
  if (!consent_matches(in.consent_usd, r.cost)) return fail("Confirm the spend limit first");
  if ((kind == "verifier" || kind == "both") && !claude_cli_available(core))
    return fail("The goal verifier needs the Claude CLI; use a check command instead");
  if (kind == "command" || kind == "both") {
    auto screened = screen_goal_check_command(core, *agent, in.thread_id, in.check.command);
    if (!screened) return std::unexpected(screened.error());
    r.check_command = std::move(*screened);
  }
  if (batch && agent->access == "readonly" && agent->provider != "claude" && agent->provider != "codex")
    return fail("Batch goals need a bot that can use tools");
  const std::size_t item_count = in.items ? in.items->size() : 0;
  if (item_count > static_cast<std::size_t>(kItemsPerGoal)) return fail("At most 10000 items");

  const auto& b = in.budgets;
  const std::optional<int64_t> per = in.options ? in.options->items_per_turn : std::nullopt;
  auto turns = db::check_goal_max_turns(
      b.max_turns.value_or(default_turn_budget(batch, item_count, per, settings->goal_default_max_turns)));
  if (!turns) return std::unexpected(turns.error());
  r.max_turns = *turns;
  auto wall = db::check_goal_wall_minutes(b.max_wall_minutes.value_or(settings->goal_default_wall_minutes));
  if (!wall) return std::unexpected(wall.error());
  r.wall_minutes = *wall;
  r.tokens = b.max_tokens.value_or(5'000'000);
  if (!in_goal_range(r.tokens, 1000, 1'000'000'000)) return fail("Goal token limit must be 1000 to 1000000000");
  r.stall_after = b.stall_after.value_or(3);
  if (!in_goal_range(r.stall_after, 1, 20)) return fail("stallAfter must be 1 to 20");
  r.iteration_minutes = b.iteration_minutes.value_or(30);
  if (!in_goal_range(r.iteration_minutes, 1, 240)) return fail("iterationMinutes must be 1 to 240");
  auto options = resolve_goal_options(in.options, std::nullopt, settings->goal_on_message);
  if (!options) return std::unexpected(options.error());
  r.options = std::move(*options);

  const int64_t now = now_unix_ms();
  const std::string stored_condition = rt::redact_secrets(*condition);
  auto stored = core.with_db([&](sqlite::Database& db) -> Result<int64_t> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    auto id = db.query_value<int64_t>(
        "INSERT INTO goals (agent_id, thread_id, condition, mode, check_kind, check_command, status, max_turns, "
        "max_wall_ms, max_cost_usd, max_tokens, stall_after, iteration_ms, resumed_at, consent_usd, item_max_retries, "
        "items_per_turn, workers, fresh_every, on_message, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'running', ?7, "
        "?8, ?9, ?10, ?11, ?12, ?13, ?9, ?14, ?15, ?16, ?17, ?18, ?13) RETURNING id",
        in.agent_id, in.thread_id, stored_condition, in.mode, kind, r.check_command, r.max_turns,
        r.wall_minutes * 60000, r.cost, r.tokens, r.stall_after, r.iteration_minutes * 60000, now,
        r.options.item_max_retries, r.options.items_per_turn, r.options.workers, r.options.fresh_every,
        r.options.on_message);
    if (!id) {
      if (id.error().message.find("UNIQUE") != std::string::npos) return fail("This chat already has a goal");
      return fail(id.error().message);
    }
    if (!*id) return fail("no goal was inserted");
    if (in.items && !in.items->empty()) {
      if (auto added = insert_goal_items(db, **id, *in.items); !added) return fail(added.error().message);
    }
    if (auto c = tx->commit(); !c) return fail(c.error().message);
    return **id;
  });
  if (!stored) return std::unexpected(stored.error());

  const std::string excerpt = first_line_excerpt(*condition, 200);
  add_goal_event(core, *stored, std::nullopt, "start",
                 fmt::format("Started: {} ({}, check {}, ${:.2f} limit, {} turns, {} min)", excerpt, in.mode, kind,
                             r.cost, r.max_turns, r.wall_minutes));
  chat::post_agent_message(core, in.agent_id, in.thread_id, "system", fmt::format("Goal started: {}", excerpt));
  auto goal = require_goal(core, *stored);
  if (!goal) return std::unexpected(goal.error());
  queue_goal_turn(core, *agent, *goal, true, false);
  return goal_or_not_found(emit_goal_event(core, *stored));
}

Result<dispatch::BlockingJob> goal_start_command(const dispatch::CommandContext& ctx, GoalStartInput in) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, in = std::move(in)]() -> dispatch::CommandReply {
    return goal_reply_json(goal_start_body(*core, in));
  });
}

}  // namespace pellakin::goals
