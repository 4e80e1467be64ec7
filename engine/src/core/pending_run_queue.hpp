#pragma once
// Starting an agent's run queue. The queue itself (claiming queued tasks, run slots, runs and
// their watchers) is the run engine's (run/run_queue.hpp), which the host installs as the
// engine state's starter; without one, starting a queue only registers the agent's wake-up so
// that wake-ups sent meanwhile are kept for it.
#include <optional>
#include <string_view>

namespace pellakin::core {

struct Core;

// `queued`: whether the agent has a task queued, when the caller has just read it (the loop then
// does not read it again).
void spawn_run_queue(Core& core, std::string_view agent_id, std::optional<bool> queued = std::nullopt);

}  // namespace pellakin::core
