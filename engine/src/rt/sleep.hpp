#pragma once
// A pause on the runtime, for limits raced against work (`rt::race(work, sleep_for(limit))`).
#include <chrono>

#include "base/rt/runtime.hpp"

namespace pellakin::rt {

Task<void> sleep_for(std::chrono::steady_clock::duration limit);

}  // namespace pellakin::rt
