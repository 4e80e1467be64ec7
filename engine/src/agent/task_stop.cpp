#include "engine/src/agent/task_stop.hpp"

#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/pipeline/task_outcome.hpp"
#include "engine/src/run/child_guard.hpp"

namespace pellakin::agent {

Status stop_running_task(core::Core& core, int64_t task_id) {
  auto task = pipeline::task_outcome(core, task_id);
  if (!task) return fail("Task not found");
  // The stop signal closes first, so a run that sees its program end finds the stop; a run
  // stopped before its program started has no child yet: the closed signal alone ends it.
  (void)core::end_task_cleanup(core, task_id);
  if (!run::stop_task_children(core, task_id)) return fail("Task not found");
  approvals::expire_approvals(core, approvals::ApprovalFilter::of_chat_outside_workflows(task->agent_id, task->thread_id));
  return {};
}

}  // namespace pellakin::agent
