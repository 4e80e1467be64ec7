#pragma once
// Starting an agent's run queue. The queue itself (claiming queued tasks, run slots, runs and
// their watchers) is the run engine's (run/run_queue.hpp), which the host installs as the
// engine state's starter; without one, starting a queue only registers the agent's wake-up so
// that wake-ups sent meanwhile are kept for it.
#include <string_view>

namespace pellakin::core {

struct Core;

void spawn_run_queue(Core& core, std::string_view agent_id);

}  // namespace pellakin::core
