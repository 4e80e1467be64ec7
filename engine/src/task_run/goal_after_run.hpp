#pragma once
// After every run: the run settled with its chat's goal. Batch items and notes the reply
// reported in plain text, leases given back, the turn counted with its cost and tokens, the
// goal paused or waiting when the run failed, was stopped or needs the owner, its stall count
// and its ledger line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/agent/record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/goals/goal_tables.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::task_run {

struct GoalRunOutcome {
  int64_t first_message_id = 0;  // messages above it belong to the run
  std::optional<std::string> refusal;
  bool files_changed = false;
};

struct ReplyMarkers {
  std::optional<Json> item_done;
  std::optional<std::string> item_failed;
  std::vector<std::string> notes;
};
// "[[item-done]]", "[[item-failed]]" and "[[goal-note]]" lines of a reply.
ReplyMarkers parse_reply_markers(std::string_view reply);

void goal_after_run(core::Core& core, const agent::Agent& agent, const run::Task& task, std::string_view status,
                    const GoalRunOutcome& outcome, const goals::RunGoalMarks& marks);

}  // namespace pellakin::task_run
