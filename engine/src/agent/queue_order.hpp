#pragma once
// The order of an agent's waiting tasks: a queued task moved to another place in its queue.
#include <cstdint>
#include <optional>

#include "base/core/result.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::agent {

// Puts the queued task directly before `before_id` (last without one; where it was when it names
// the task itself), handing the queue's existing `queue_order` values out in the new order, in
// one transaction; announces the task. "Task is not queued" when the task, or the task named
// by `before_id`, is not a queued task of the agent.
Status move_task_to_front(core::Core& core, int64_t task_id, std::optional<int64_t> before_id);

struct ReorderQueuedRequest {
  int64_t task_id = 0;
  std::optional<int64_t> before_task_id;
};
inline constexpr auto reorder_queued_args = dispatch::arg_fields<ReorderQueuedRequest>({
    dispatch::arg<&ReorderQueuedRequest::task_id>("task_id"),
    dispatch::arg<&ReorderQueuedRequest::before_task_id>("before_task_id"),
});
Result<dispatch::BlockingJob> reorder_queued_command(const dispatch::CommandContext& ctx, ReorderQueuedRequest r);

}  // namespace pellakin::agent
