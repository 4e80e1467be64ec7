#pragma once
// After every run: the run settled with its chat's goal. A wrap-up turn's report; batch items
// and notes the reply reported in plain text, leases given back, the turn counted with its cost
// and tokens, the goal paused or waiting when the run failed, was stopped or needs the owner,
// its stall count and ledger line, then its goal step. A chat without a goal may continue an
// answer that only asks whether to go on.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/goals/goal_facts.hpp"
#include "engine/src/goals/goal_tables.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::task_run {


struct ReplyMarkers {
  std::optional<Json> item_done;
  std::optional<std::string> item_failed;
  std::vector<std::string> notes;
};
// "[[item-done]]", "[[item-failed]]" and "[[goal-note]]" lines of a reply.
ReplyMarkers parse_reply_markers(std::string_view reply);

// `settings` are the wrap-up's.
void goal_after_run(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                    std::string_view status, const goals::GoalRunInfo& info, const goals::RunGoalMarks& marks,
                    const Result<db::Settings>& settings);

}  // namespace pellakin::task_run
