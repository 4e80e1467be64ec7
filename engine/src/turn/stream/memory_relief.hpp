#pragma once
// After a very large buffer is freed, the allocator keeps its pages; a relief hands them back
// to the system, at most once every 30 seconds and never on the calling thread.
#include <cstdint>

#include "base/rt/runtime.hpp"

namespace pellakin::turn {

inline constexpr std::size_t relief_threshold = 1048576;
inline constexpr uint64_t relief_cooldown_ms = 30000;

// A buffer of `bytes` was handled; from 1 MiB on a relief is scheduled (one waiting task at
// most).
void request_memory_relief(std::size_t bytes);

// Performs a pending relief when the cool-down allows; the periodic clean-up calls it too,
// after setting the pending flag itself.
rt::Task<void> memory_relief_step();
void mark_relief_pending();

// Tests only: the state, and how many reliefs ran.
struct ReliefState {
  bool pending;
  bool scheduled;
  uint64_t last_ms;
  uint64_t reliefs;
};
ReliefState relief_state();
// Milliseconds since the process-wide start instant, plus 1.
uint64_t relief_clock_ms();

}  // namespace pellakin::turn
