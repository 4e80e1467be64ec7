#pragma once
// What the run queue needs of the rest of the engine, handed in by the host when it opens the
// engine state: the slot check, the run of one claimed task, and the few services of the chat
// that the end steps use. Every member may be left empty except `run_task`; an empty service
// does nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/run_slot_check.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::run {

struct RunEngine {
  // May the agent start runs now, and how many side by side. Empty: the pipeline's check, with
  // `cancel_queued_tasks` for an agent being stopped.
  std::function<pipeline::SlotAnswer(core::Core&, std::string_view agent_id)> slot_check;
  // Cancels every queued task of the agent (with its events and first-served marks).
  std::function<void(core::Core&, std::string_view agent_id)> cancel_queued_tasks;
  // Before a claimed task's run starts: whether it may not run now (it was put back in the queue,
  // held for the owner's word). Empty: every claimed task runs.
  std::function<bool(core::Core&, const Task& task)> hold_at_start;
  // The run of one claimed task (status `running`). It records the task's outcome itself;
  // when it throws or is aborted, the watcher fails the task.
  std::function<rt::Task<void>(core::CorePtr core, Task task)> run_task;
  // A note in the agent's chat (none: the main chat), stored and announced.
  std::function<void(core::Core&, std::string_view agent_id, std::optional<int64_t> thread_id, std::string_view role,
                     std::string_view text)>
      post_message;
  // A text a run was given and never took in, queued as the agent's next task linked to the
  // person's message the chat shows for it (stored where there is none); the database's refusal
  // when it could not be.
  std::function<Status(core::Core&, std::string_view agent_id, std::optional<int64_t> thread_id, std::string_view text)>
      queue_message;
  // Takes out the messages meant for a run that never reached it (its pending inputs, then its
  // steering queue).
  std::function<std::vector<std::string>(core::Core&, std::string_view agent_id, int64_t task_id)> take_undelivered;
  // After a run stopped on an internal error: the goal working on the chat (if running or
  // waiting) is paused with its queued follow-ups cancelled, and its timers for the task dropped.
  std::function<void(core::Core&, std::string_view agent_id, std::optional<int64_t> thread_id, int64_t task_id)>
      goal_run_failed;
  // The workflow step waiting on the task, settled with its final status and, where known, what
  // its run reached as it ended.
  std::function<void(core::Core&, const Task& task, std::string_view status, std::optional<int64_t> reach)>
      settle_workflow_step;
  // The channel side of a channel task's run that ended with that status.
  std::function<void(core::Core&, const Task& task, std::string_view status)> channel_task_end;
};

}  // namespace pellakin::run
