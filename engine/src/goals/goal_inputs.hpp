#pragma once
// What the owner's goal commands read: the check, budget and option records (objects by field
// name, or arrays of the values in field order), and the option rules shared by start and edit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::goals {

struct GoalCheckInput {
  std::string kind;
  std::optional<std::string> command;
};

struct GoalBudgetsInput {
  std::optional<int64_t> max_turns;
  std::optional<int64_t> max_wall_minutes;
  std::optional<double> max_cost_usd;
  std::optional<int64_t> max_tokens;
  std::optional<int64_t> stall_after;
  std::optional<int64_t> iteration_minutes;
};

struct GoalOptionsInput {
  std::optional<int64_t> items_per_turn;
  std::optional<int64_t> item_max_retries;
  std::optional<int64_t> workers;
  std::optional<int64_t> fresh_every;
  std::optional<std::string> on_message;
};

struct GoalOptions {
  int64_t items_per_turn = 10;
  int64_t item_max_retries = 2;
  int64_t workers = 1;
  std::optional<int64_t> fresh_every;
  std::string on_message;
};

Result<GoalCheckInput> read_goal_check(const Json& value);
Result<GoalBudgetsInput> read_goal_budgets(const Json& value);
Result<GoalOptionsInput> read_goal_options(const Json& value);

// Given fields over `current` (the defaults when none), each checked; freshEvery 0 is none.
Result<GoalOptions> resolve_goal_options(const std::optional<GoalOptionsInput>& given,
                                         const std::optional<GoalOptions>& current, std::string_view default_on_message);

// Unsigned range test, so a negative value fails like a too large one.
bool in_goal_range(int64_t value, uint64_t lo, uint64_t hi);

}  // namespace pellakin::goals
