#include "engine/src/memory/memory_changes.hpp"

#include <gtest/gtest.h>

namespace pellakin::memory {
namespace {

constexpr int64_t hour = 3'600'000;

// The table lives as long as the process: each test uses agent ids of its own.
TEST(MemoryChanges, ThirtyWithinAnHourThenRefusedUntilTheOldestAges) {
  const int64_t t0 = 1'000'000'000'000;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(check_memory_rate("rate-a", t0 + i)) << i;
    record_memory_change("rate-a", t0 + i);
  }
  EXPECT_EQ(check_memory_rate("rate-a", t0 + 30).error(), "rate limit reached: at most 30 memory changes per hour");
  // Refusals record nothing, and another agent has its own count.
  EXPECT_EQ(check_memory_rate("rate-a", t0 + hour - 1).error(), "rate limit reached: at most 30 memory changes per hour");
  EXPECT_TRUE(check_memory_rate("rate-b", t0 + 30));
  // Exactly an hour after the oldest change, that change no longer counts.
  EXPECT_TRUE(check_memory_rate("rate-a", t0 + hour));
  record_memory_change("rate-a", t0 + hour);
  EXPECT_EQ(check_memory_rate("rate-a", t0 + hour).error(), "rate limit reached: at most 30 memory changes per hour");
  EXPECT_TRUE(check_memory_rate("rate-a", t0 + hour + 1));
}

}  // namespace
}  // namespace pellakin::memory
