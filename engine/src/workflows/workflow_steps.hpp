#pragma once
// How the rest of the engine reports that the outside work of a workflow step has ended: the
// step finishes (and the run goes on along the matching edge) or fails (and the run with it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/core/core_handle.hpp"

namespace pellakin::run {
struct Task;
}

namespace pellakin::workflows {

struct StepRef {
  int64_t id = 0;
  int64_t run_id = 0;
  std::string node_id;
  int64_t mark = 0;
};

// Stop: nothing to continue. Next: drive the run on from `node` (none completes it).
struct StepNext {
  bool next = false;
  std::optional<std::string> node;
};

// Takes the lock itself; the run event is sent whatever the result. `ended_reach` is what an
// agent step's run reached as it ended, kept with the step for the steps that take its answer.
StepNext finish_workflow_step(core::Core& core, const StepRef& step, std::string_view output, bool set_prev,
                              std::string_view label, std::optional<int64_t> ended_reach = std::nullopt);
// The message is redacted, then the step fails (and its run, when the step was still open).
void fail_workflow_step(core::Core& core, int64_t step_id, int64_t run_id, std::string_view message);

// The run engine's hook when a task reaches a final status: the step waiting for it finishes
// with the chat's newest answer ("done"), or fails, and the run is driven on. `reach` is what the
// task's run reached as it ended, where known: the steps that take its answer keep no more.
void workflow_task_ended(core::Core& core, int64_t task_id, std::optional<int64_t> thread_id,
                         std::string_view status, std::optional<int64_t> reach = std::nullopt);
void workflow_task_ended(core::Core& core, const run::Task& task, std::string_view status,
                         std::optional<int64_t> reach = std::nullopt);

// After an agent was deleted: the open steps whose task or approval is gone fail ("Agent was
// deleted"), and the follow-up and wait lists are sent again.
void fail_orphaned_steps(core::Core& core);

// Installs the engine-state hooks through which lower modules reach workflow steps (a cancelled
// queued task, an answered or expired approval, a deleted agent). Idempotent.
void install_workflow_hooks();

}  // namespace pellakin::workflows
