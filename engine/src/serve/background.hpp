#pragma once
// The tasks a long-running engine keeps going beside its requests, and the serve stop watch.
#include "engine/src/core/core.hpp"
#include "engine/src/rt/stop_signal.hpp"

namespace pellakin::serve {

// The scheduler tick (at once, then 20 s after each pass), the checkpoint clean-up (after 60 s, then
// hourly) and, once per process, the memory relief (every 300 s). Returns at once.
void spawn_serve_tasks(core::CorePtr core);

// First SIGINT/SIGTERM (or the one the early watch kept): "stopping…" and the stop signal. A
// second one ends every child of the engine state and the tunnel programs, then the process with
// code 130.
void spawn_stop_signal_watch(rt::StopSignalPtr stop, core::CorePtr core);

}  // namespace pellakin::serve
