#pragma once
// Starting an agent's run queue. The queue itself (claiming queued tasks, run slots, runs and
// their watchers) is the run engine's (run/run_queue.hpp), which the host installs as the
// engine state's starter; without one, starting a queue only registers the agent's wake-up so
// that wake-ups sent meanwhile are kept for it.
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::core {

struct Core;

// `queued`: whether the agent has a task queued, when the caller has just read it (the loop then
// does not read it again).
void spawn_run_queue(Core& core, std::string_view agent_id, std::optional<bool> queued = std::nullopt);

// An agent with nothing queued needs no loop until work arrives: its loop is deferred, and the
// agent's first wake-up starts it (the wake-up is kept in its registered Notify for the loop).
// Register the deferral before reading whether the agent has work, so that work queued after the
// read finds it.
void defer_run_queue(Core& core, std::string_view agent_id);
// Starts the agent's deferred loop, once; false when none is deferred.
bool start_deferred_run_queue(Core& core, std::string_view agent_id, std::optional<bool> queued = std::nullopt);
// Forgets a deferral: the agent's loop started another way, or the agent or the engine stops.
void forget_deferred_run_queue(Core& core, std::string_view agent_id);
void forget_deferred_run_queues(Core& core);

}  // namespace pellakin::core
