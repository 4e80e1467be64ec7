#pragma once
// A step's text that takes earlier agent steps' answers ({{prev}}, {{steps.<node>}}) holds what
// those runs wrote: the task it queues keeps the narrowest walled one of them as its sender, so an
// agent that reaches further than that run waits for the user's word, as a message from it would.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/workflows/workflow_records.hpp"

namespace pellakin::workflows {

// The agent step whose run just ended, with what that run reached as it ended (no more than as
// it started: the user may have widened its agent meanwhile).
struct EndedStep {
  int64_t task_id = 0;
  int64_t reach = 0;
};

// The sender of a text of the run `graph` that took the template keys `keys` (as
// expand_workflow_template lists them): the narrowest walled run of the agent steps whose answers
// it takes (also through a message step's text that took them), each judged by its agent's reach
// now (a removed agent's as reaching nothing) and the run in `ended` by no more than it reached;
// none where it takes no walled run's answer. The caller holds the database lock.
std::optional<run::TaskSender> piped_sender(core::Core& core, sqlite::Database& db, const RunGraph& graph,
                                            const std::vector<std::string>& keys,
                                            const std::optional<EndedStep>& ended);

}  // namespace pellakin::workflows
