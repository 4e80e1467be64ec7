#pragma once
// The live record of each running task: the inputs waiting for its next turn (steering texts
// that never reached the program of the last turn). A record is made empty on first use and
// taken out at the run's end. The records of one engine state are kept beside it, keyed by its
// owner (the engine state is always held by a shared pointer), behind one lock of their own.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/src/core/core.hpp"

namespace pellakin::run {

struct TaskLiveRecord {
  std::vector<std::string> pending_inputs;
};

// Appends the texts, in order, to the task's pending inputs.
void add_pending_inputs(core::Core& core, int64_t task_id, std::vector<std::string> texts);
// What the task's record holds now (empty when there is none); the record stays.
std::vector<std::string> pending_inputs_of(core::Core& core, int64_t task_id);
// The task's record, taken out (empty when there was none).
TaskLiveRecord take_run_inbox(core::Core& core, int64_t task_id);

}  // namespace pellakin::run
