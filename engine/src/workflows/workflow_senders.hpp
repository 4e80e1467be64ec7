#pragma once
// A step's text that takes earlier agent steps' answers ({{prev}}, {{steps.<node>}}) holds what
// those runs wrote: the task it queues keeps a sender that reaches no more than any walled one of
// them, so an agent that reaches further, or writes folders one of them cannot, waits for the
// user's word, as a message from that run would.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/workflows/workflow_records.hpp"

namespace pellakin::workflows {

// The sender of a text of the run `graph` that took the template keys `keys` (as
// expand_workflow_template lists them), for a task of the agent `receiver_id`: the walled runs of
// the agent steps whose answers it takes (also through a message step's text that took them),
// each judged by what it reached as it ended (kept with its step; for a step that ended before
// that was kept, its agent's reach now, a removed agent's as reaching nothing). It reaches no more
// than any of them and names the narrowest, or one whose folders do not hold the receiver's, so
// the receiver's folders are judged against every one. None where it takes no walled run's
// answer. The caller holds the database lock.
std::optional<run::TaskSender> piped_sender(core::Core& core, sqlite::Database& db, const RunGraph& graph,
                                            const std::vector<std::string>& keys, std::string_view receiver_id);

}  // namespace pellakin::workflows
