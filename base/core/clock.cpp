#include "base/core/clock.hpp"

#include <atomic>
#include <chrono>
#include <limits>

namespace pellakin {
namespace {
std::atomic<int64_t> test_clock{0};
}

int64_t now_unix_ms() {
  if (int64_t pinned = test_clock.load(std::memory_order_relaxed)) return pinned;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto frac = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  if (secs.count() > (max - frac) / 1000) return max;
  return secs.count() * 1000 + frac;
}

void set_test_clock_ms(int64_t ms) { test_clock.store(ms, std::memory_order_relaxed); }

}  // namespace pellakin
