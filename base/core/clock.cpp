#include "base/core/clock.hpp"

#include <time.h>

#include <atomic>
#include <chrono>
#include <limits>

namespace pellakin {
namespace {
std::atomic<int64_t> test_clock{0};
}

int64_t unix_ms_from(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0) return 0;
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  int64_t millis = nanoseconds / 1'000'000;
  if (seconds > (max - millis) / 1000) return max;
  return seconds * 1000 + millis;
}

int64_t now_unix_ms() {
  if (int64_t pinned = test_clock.load(std::memory_order_relaxed)) return pinned;
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return unix_ms_from(now.tv_sec, now.tv_nsec);
}

// test seam
void set_test_clock_ms(int64_t ms) { test_clock.store(ms, std::memory_order_relaxed); }

int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace pellakin
