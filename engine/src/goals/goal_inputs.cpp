#include "engine/src/goals/goal_inputs.hpp"

#include <array>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/src/dispatch_args/args.hpp"

namespace pellakin::goals {
namespace {

// The record's fields by name; an array stands for the fields in order.
class FieldReader {
 public:
  FieldReader(const Json& value, std::span<const std::string_view> names) : value_(value), names_(names) {}
  Status shape() const {
    if (value_.is_object() || value_.is_array()) return {};
    return fail(json::invalid_type(value_, "a map"));
  }
  // The field, or nullptr when missing or null.
  const Json* get(std::size_t index) const {
    const Json* v = nullptr;
    if (value_.is_object()) {
      auto it = value_.find(std::string(names_[index]));
      if (it != value_.end()) v = &*it;
    } else if (index < value_.size()) {
      v = &value_[index];
    }
    return v && !v->is_null() ? v : nullptr;
  }

 private:
  const Json& value_;
  std::span<const std::string_view> names_;
};

template <class T, class F>
Status read_field(const FieldReader& r, std::size_t index, std::optional<T>& out, F convert) {
  const Json* v = r.get(index);
  if (!v) return {};
  auto converted = convert(*v);
  if (!converted) return std::unexpected(converted.error());
  out = std::move(*converted);
  return {};
}

constexpr std::array<std::string_view, 2> kCheckFields = {"kind", "command"};
constexpr std::array<std::string_view, 6> kBudgetFields = {"maxTurns",    "maxWallMinutes", "maxCostUsd",
                                                           "maxTokens",   "stallAfter",     "iterationMinutes"};
constexpr std::array<std::string_view, 5> kOptionFields = {"itemsPerTurn", "itemMaxRetries", "workers", "freshEvery",
                                                           "onMessage"};

}  // namespace

Result<GoalCheckInput> read_goal_check(const Json& value) {
  FieldReader r(value, kCheckFields);
  if (auto s = r.shape(); !s) return std::unexpected(s.error());
  GoalCheckInput in;
  const Json* kind = r.get(0);
  if (!kind) return fail("missing field `kind`");
  auto k = dispatch::json_as_string(*kind);
  if (!k) return std::unexpected(k.error());
  in.kind = std::move(*k);
  if (auto s = read_field(r, 1, in.command, dispatch::json_as_string); !s) return std::unexpected(s.error());
  return in;
}

Result<GoalBudgetsInput> read_goal_budgets(const Json& value) {
  FieldReader r(value, kBudgetFields);
  if (auto s = r.shape(); !s) return std::unexpected(s.error());
  GoalBudgetsInput in;
  Status s;
  if (s = read_field(r, 0, in.max_turns, dispatch::json_as_i64); !s) return std::unexpected(s.error());
  if (s = read_field(r, 1, in.max_wall_minutes, dispatch::json_as_i64); !s) return std::unexpected(s.error());
  if (s = read_field(r, 2, in.max_cost_usd, dispatch::json_as_f64); !s) return std::unexpected(s.error());
  if (s = read_field(r, 3, in.max_tokens, dispatch::json_as_i64); !s) return std::unexpected(s.error());
  if (s = read_field(r, 4, in.stall_after, dispatch::json_as_i64); !s) return std::unexpected(s.error());
  if (s = read_field(r, 5, in.iteration_minutes, dispatch::json_as_i64); !s) return std::unexpected(s.error());
  return in;
}

Result<GoalOptionsInput> read_goal_options(const Json& value) {
  FieldReader r(value, kOptionFields);
  if (auto s = r.shape(); !s) return std::unexpected(s.error());
  GoalOptionsInput in;
  Status s;
  if (s = read_field(r, 0, in.items_per_turn, dispatch::json_as_i64); !s) return std::unexpected(s.error());
  if (s = read_field(r, 1, in.item_max_retries, dispatch::json_as_i64); !s) return std::unexpected(s.error());
  if (s = read_field(r, 2, in.workers, dispatch::json_as_i64); !s) return std::unexpected(s.error());
  if (s = read_field(r, 3, in.fresh_every, dispatch::json_as_i64); !s) return std::unexpected(s.error());
  if (s = read_field(r, 4, in.on_message, dispatch::json_as_string); !s) return std::unexpected(s.error());
  return in;
}

bool in_goal_range(int64_t value, uint64_t lo, uint64_t hi) {
  const auto u = static_cast<uint64_t>(value);
  return u >= lo && u <= hi;
}

Result<GoalOptions> resolve_goal_options(const std::optional<GoalOptionsInput>& given,
                                         const std::optional<GoalOptions>& current,
                                         std::string_view default_on_message) {
  GoalOptions base = current.value_or(GoalOptions{10, 2, 1, std::nullopt, std::string(default_on_message)});
  const GoalOptionsInput in = given.value_or(GoalOptionsInput{});
  GoalOptions out = base;
  if (in.items_per_turn) out.items_per_turn = *in.items_per_turn;
  if (in.item_max_retries) out.item_max_retries = *in.item_max_retries;
  if (in.workers) out.workers = *in.workers;
  if (in.fresh_every) out.fresh_every = *in.fresh_every;
  if (in.on_message) out.on_message = *in.on_message;
  if (!in_goal_range(out.items_per_turn, 1, 100)) return fail("itemsPerTurn must be 1 to 100");
  if (!in_goal_range(out.item_max_retries, 0, 10)) return fail("itemMaxRetries must be 0 to 10");
  if (out.workers != 1) return fail("Parallel batch workers are not available yet; use 1");
  if (out.fresh_every && *out.fresh_every == 0) out.fresh_every.reset();
  if (out.fresh_every && !in_goal_range(*out.fresh_every, 1, 100)) return fail("freshEvery must be 1 to 100");
  if (out.on_message != "pause" && out.on_message != "yield") return fail("goalOnMessage must be pause or yield");
  return out;
}

}  // namespace pellakin::goals
