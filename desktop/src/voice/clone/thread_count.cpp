#include "desktop/src/voice/clone/thread_count.hpp"

#include <sched.h>

#include <algorithm>

namespace pellakin::desktop::voice::clone {

unsigned voice_thread_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 4;
  int n = CPU_COUNT(&set);
  return static_cast<unsigned>(std::clamp(n, 1, 4));
}

}  // namespace pellakin::desktop::voice::clone
