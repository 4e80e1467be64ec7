#pragma once
// Ending work the service handed to this computer: the owner's stop of all computer use, and the
// cancel of given service runs, politely first and by force after about 3 seconds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::runner {

// The task's status word, or none for an unknown task.
std::optional<std::string> task_status_text(core::Core& core, int64_t task_id);

struct CancelPacing {
  int passes = 15;
  std::chrono::milliseconds pause{200};
};

// Passes over the tasks: a queued one is cancelled, a running one stopped; until none is pending
// or the passes are used up. Then the children of the tasks still running are killed.
rt::Task<void> cancel_connector_run(core::CorePtr core, std::vector<int64_t> tasks, CancelPacing pacing = {});

// Stops every agent's computer use and cancels the tasks that used it.
rt::Task<void> stop_computer(core::CorePtr core);

}  // namespace pellakin::runner
