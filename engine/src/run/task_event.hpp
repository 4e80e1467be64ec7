#pragma once
// Announcing a task: every new task, status change and change of its recorded results leaves
// the engine as `agent://task` with the task's JSON form.
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::run {

void emit_task_event(core::Core& core, const Task& task);

}  // namespace pellakin::run
