#pragma once
// The runner's one wake-up: lines, the stop signal, the connector's end and host changes all
// notify it; the runner waits on it with a time limit.
#include <chrono>

#include "engine/src/core/notify.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::runner {

// Returns when woken or when `limit` has passed, whichever comes first.
rt::Task<void> wait_for_wake(core::Notify& wake, std::chrono::steady_clock::duration limit);

}  // namespace pellakin::runner
