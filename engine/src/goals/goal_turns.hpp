#pragma once
// The turns of a goal: the prompt of the next turn queued as a "goal" task of its chat (or the
// goal parked while the chat is busy), a fresh provider session every few turns, and the wait
// of a goal whose turn is held for a usage limit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/goals/goal_record.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::goals {

// The goal turn prompt (before secret masking); `leased` is the item handed to this turn.
struct TurnItem {
  int64_t id = 0;
  std::string input;
  int64_t attempts = 0;
};
std::string goal_turn_prompt(const Goal& goal, bool can_use_tools, bool first, const std::string& ledger_tail,
                             const std::optional<TurnItem>& leased);

// A queued "goal" task of the chat; the caller holds the database lock.
Result<run::Task> insert_goal_task(sqlite::Database& db, std::string_view agent_id, std::string_view prompt,
                                   std::optional<int64_t> thread_id, int64_t goal_id, bool no_secrets);

// Queues the goal's next turn, or sets it waiting for "followup" when the chat has a queued or
// running task, in one transaction; when the database refuses it the goal is paused, saying
// why. The caller publishes the goal afterwards.
void queue_goal_turn(core::Core& core, const agent::Agent& agent, const Goal& goal, bool first, bool no_secrets);

// Queues the wrap-up turn of a goal that ended on a budget or stalled, unless its spend is
// already more than 10% over the limit; refused, its ledger and chat say so.
void queue_goal_wrap_up(core::Core& core, const Goal& goal, bool no_secrets);

// A running goal waits for "followup" (the chat's other work) or "swarm" (the jobs its chat
// started); refused, it pauses saying why. The caller publishes the goal.
void wait_goal_for(core::Core& core, const Goal& goal, std::string_view waiting);

// The goal's turn was held for a usage limit: it waits for "usage" with its clock stopped, and is
// published. Refused, the goal pauses saying why.
void park_goal_for_usage(core::Core& core, int64_t goal_id);

}  // namespace pellakin::goals
