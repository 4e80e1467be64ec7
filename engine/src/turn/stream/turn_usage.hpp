#pragma once
// What a turn consumed: folding the usage reports of one turn, and the one place that writes a
// turn's cost and tokens to its task and agent. Providers report either this turn's own cost,
// the running cost of the run, or running totals of a session that lives across turns; the
// session tables turn the last kind into the growth of one turn.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/turn/stream/line_record.hpp"

namespace pellakin::turn {

using ModelTotals = ModelUsage;
using ModelTotalsMap = std::map<std::string, ModelTotals>;

inline constexpr int64_t session_rows_kept = 2000;

// Folds a later report of the same turn into `target`.
void merge_usage(TurnUsage& target, const TurnUsage& later);

// The six keys in field order (a non-finite cost as null).
Json model_totals_json(const ModelTotals& totals);
// An object (keys in any order, missing ones 0, unknown ones skipped, a repeated one "duplicate
// field `{}`") or the six values as an array.
Result<ModelTotals> parse_model_totals(const Json& value);
// A JSON object from model name to totals; anything else is an error.
Result<ModelTotalsMap> parse_model_totals_map(std::string_view text);

// The usage of a turn whose totals are running totals of the session, charged with their
// growth over `previous`.
TurnUsage derive_cumulative_usage(const TurnUsage& usage, const ModelTotalsMap& previous);

// Writes the turn's usage to its task and agent in one transaction, counts one run of the
// agent, then announces the task and the agent. A database error writes nothing and is given
// back (a turn keeps the usage with its unsaved messages).
Status record_turn_usage(core::Core& core, const run::Task& task, const TurnUsage& usage);

// Missing tokens keep the stored ones; a window of 0 or less keeps the stored window. A
// database error changes nothing and is given back; an agent that is gone is none.
Status record_context_usage(core::Core& core, std::string_view agent_id, std::optional<int64_t> context_tokens,
                            std::optional<int64_t> context_window);

// What a turn's end writes: its context figures (when `context`), its usage (when given) and
// `also` (the timing marks), all in one commit.
struct TurnEndWrites {
  bool context = false;
  std::optional<int64_t> context_tokens;
  std::optional<int64_t> context_window;
  const TurnUsage* usage = nullptr;
  std::function<void(sqlite::Database&)> also;
};

// The rows that end wrote, to announce once it is committed.
struct TurnEndRows {
  std::optional<agent::Agent> context_agent;  // as the context figures left it
  std::optional<run::Task> task;              // as the usage left them
  std::optional<agent::Agent> agent;
  std::optional<std::string> context_refused;  // the database's refusal: the context figures were not written
  std::optional<std::string> usage_refused;    // the same for the usage
  bool also_written = false;  // else `also` is the caller's to write
};

// The writes as one commit. Should that fail (the usage's own failure included) it is rolled
// back and each write goes alone, as record_context_usage and record_turn_usage do (a usage or
// context figures refused again are named in `usage_refused`, `context_refused`); `also` is
// then left to the caller. Announces nothing.
TurnEndRows record_turn_end(core::Core& core, const run::Task& task, const TurnEndWrites& writes);
// The context row, then (at the caller's step) the usage's task and agent.
void emit_context_row(core::Core& core, const TurnEndRows& rows);
void emit_usage_rows(core::Core& core, const TurnEndRows& rows);

}  // namespace pellakin::turn
