#pragma once
// The tasks a long-running engine keeps going beside its requests, and the serve stop watch.
#include "engine/src/core/core.hpp"
#include "engine/src/rt/stop_signal.hpp"

namespace pellakin::serve {

// The scheduler tick (at once, then 20 s after each pass), the checkpoint clean-up (after 60 s, then
// hourly) and, once per process, the memory relief (every 300 s). Returns at once.
void spawn_serve_tasks(core::CorePtr core);

// From the start of `serve` until the watch below is up: the first SIGINT/SIGTERM writes
// "stopping…" and is kept for the watch, a second one ends the process with code 130.
void watch_early_stop();
bool early_stop_asked();

// First SIGINT/SIGTERM (or the one the early watch kept): "stopping…" and the stop signal. A
// second one ends every child of the engine state and the tunnel programs, then the process with
// code 130.
void spawn_stop_signal_watch(rt::StopSignalPtr stop, core::CorePtr core);

}  // namespace pellakin::serve
