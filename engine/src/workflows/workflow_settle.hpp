#pragma once
// The workflow step that waits for a task, settled when the task ends however it ends.
#include <string_view>

#include "engine/src/run/task.hpp"

namespace pellakin::core {
struct Core;
}

namespace pellakin::workflows {

// "done" finishes the step with the chat's newest assistant reply; "cancelled" fails it with
// "Task was cancelled"; another outcome fails it with the newest system note, else "Task failed".
// Nothing for a task without thread or without a running step in a live run.
void settle_workflow_step(core::Core& core, const run::Task& task, std::string_view outcome);

}  // namespace pellakin::workflows
