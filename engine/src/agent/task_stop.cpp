#include "engine/src/agent/task_stop.hpp"

#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/pipeline/task_outcome.hpp"
#include "engine/src/run/child_guard.hpp"

namespace pellakin::agent {

Status stop_running_task(core::Core& core, int64_t task_id) {
  auto task = pipeline::task_outcome(core, task_id);
  if (!task) return fail("Task not found");
  // A run stopped before its program started has no child yet: the closed signal alone ends it.
  run::stop_task_run(core, task_id);
  // A card held for the owner's word on another agent's task is no run's of this chat: it stays.
  approvals::expire_approvals(core, approvals::ApprovalFilter::of_chat_outside_workflows(task->agent_id, task->thread_id)
                                        .sparing(std::string(approvals::kHeldMessageKind)));
  return {};
}

}  // namespace pellakin::agent
