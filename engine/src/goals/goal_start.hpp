#pragma once
// `goal_start`: a goal put on one chat of an agent, checked in a fixed order, stored with its
// items in one transaction, its first ledger line and chat note written and its first turn
// queued.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/goals/goal_inputs.hpp"
#include "engine/src/goals/goal_record.hpp"

namespace pellakin::goals {

struct GoalStartInput {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string condition;
  std::string mode;
  GoalCheckInput check;
  GoalBudgetsInput budgets;
  std::optional<GoalOptionsInput> options;
  std::optional<std::vector<std::string>> items;
  std::optional<double> consent_usd;
};

// The turn budget without a given maxTurns: for a batch with items trunc(ceil(n / p) × 1.5 + 5)
// at most 500 (p below 2 counts as 1), else the default.
int64_t default_turn_budget(bool batch, std::size_t items, std::optional<int64_t> items_per_turn,
                            int64_t default_turns);
// The consent matches the limit when they differ by at most 1e-9.
bool consent_matches(std::optional<double> consent, double limit);
// The condition trimmed; "Condition must not be blank", "Condition is too long" (4000 chars).
Result<std::string> checked_condition(std::string_view condition);
// The engine's claude program is found on its PATH, or its text names an existing path.
bool claude_cli_available(core::Core& core);

Result<Goal> goal_start_body(core::Core& core, const GoalStartInput& in);

inline constexpr auto goal_start_args = dispatch::arg_fields<GoalStartInput>({
    dispatch::arg<&GoalStartInput::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&GoalStartInput::thread_id>("thread_id"),
    dispatch::arg<&GoalStartInput::condition>("condition"),
    dispatch::arg<&GoalStartInput::mode>("mode"),
    dispatch::record_arg<&GoalStartInput::check, read_goal_check>("check"),
    dispatch::record_arg<&GoalStartInput::budgets, read_goal_budgets>("budgets"),
    dispatch::record_arg<&GoalStartInput::options, read_goal_options>("options"),
    dispatch::arg<&GoalStartInput::items>("items"),
    dispatch::arg<&GoalStartInput::consent_usd>("consent_usd"),
});
Result<dispatch::BlockingJob> goal_start_command(const dispatch::CommandContext& ctx, GoalStartInput in);

}  // namespace pellakin::goals
