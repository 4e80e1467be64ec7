#pragma once
// The runner's termination signals and its stop watchdog: the first SIGTERM or SIGINT asks for
// an orderly stop, a second one ends the engine's activity and the process at once; once a stop
// has begun, the watchdog ends the process after a bounded time whatever still runs.
#include <chrono>
#include <memory>
#include <mutex>

#include "engine/src/core/core.hpp"
#include "engine/src/rt/stop_signal.hpp"

namespace pellakin::runner {

// The engine state once it is open, for the second signal.
struct EngineSlot {
  std::mutex lock;
  core::CorePtr core;
};

// On the shared runtime: "runner: stopping (signal)" and the stop signal; on a second signal
// the engine's activity is stopped (when the slot holds a state) and the process exits with 0.
void watch_stop_signals(rt::StopSignalPtr stop, std::shared_ptr<EngineSlot> slot);

// A detached thread: after `after`, "runner: stopping took too long, leaving now", the engine's
// activity stopped, and the process ended with `exit_code`.
void runner_stop_watchdog(core::CorePtr core, int exit_code, std::chrono::milliseconds after);

}  // namespace pellakin::runner
