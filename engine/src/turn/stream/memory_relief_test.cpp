#include "engine/src/turn/stream/memory_relief.hpp"

#include <gtest/gtest.h>

namespace pellakin::turn {
namespace {

// One process-wide state: the cases run in order in one test.
TEST(MemoryRelief, ThresholdOneTaskAndCooldown) {
  request_memory_relief(relief_threshold - 1);
  EXPECT_FALSE(relief_state().pending);
  EXPECT_FALSE(relief_state().scheduled);

  // A step with nothing pending does nothing.
  rt::block_on(memory_relief_step());
  EXPECT_EQ(relief_state().reliefs, 0u);

  // Many large requests: one waiting task.
  for (int i = 0; i < 5; ++i) request_memory_relief(relief_threshold);
  EXPECT_TRUE(relief_state().pending);
  EXPECT_TRUE(relief_state().scheduled);

  // The periodic step performs it at once when no relief ran before.
  rt::block_on(memory_relief_step());
  auto s = relief_state();
  EXPECT_EQ(s.reliefs, 1u);
  EXPECT_FALSE(s.pending);
  EXPECT_NE(s.last_ms, 0u);

  // Within the cool-down a step leaves the request pending.
  mark_relief_pending();
  rt::block_on(memory_relief_step());
  EXPECT_EQ(relief_state().reliefs, 1u);
  EXPECT_TRUE(relief_state().pending);
}

}  // namespace
}  // namespace pellakin::turn
