#pragma once
// Every so many runs of a claude agent that may write, a review turn that saves the durable facts
// of the recent conversation into the agent's memory. The interval is the `memoryReview` setting
// (0: never).
#include <functional>
#include <string_view>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::task_run {

// Counts the run in `agents.turns_since_review`; when the count reaches the interval it starts
// again at 0 and the review is queued in the run's chat, with a note there. `post` writes the note;
// `settings` are the wrap-up's. The review keeps `sender`, the run that ended: it reads that run's
// words, so an agent the user widened since waits for the user's word before it acts on them.
void count_run_for_memory_review(core::Core& core, const agent::Agent& agent, const run::Task& task,
                                 const Result<db::Settings>& settings,
                                 const std::function<void(std::string_view note)>& post,
                                 const std::optional<run::TaskSender>& sender);

}  // namespace pellakin::task_run
