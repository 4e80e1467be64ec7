#include "desktop/src/voice/model_download.hpp"

#include <gtest/gtest.h>

namespace pellakin::desktop::voice {
namespace {

using namespace std::chrono_literals;

// The page hears of a download at most once per 300 ms however fast its blocks come, and at the
// first block after a stall.
TEST(ProgressThrottle, TellsThePageOncePerPeriodOnAScriptedClock) {
  auto at = std::chrono::steady_clock::time_point{};
  ProgressThrottle throttle([&] { return at; });
  std::vector<int> due_at;
  for (int block = 1; block <= 100; ++block) {  // a block every 30 ms
    at += 30ms;
    if (throttle.due()) due_at.push_back(block * 30);
  }
  EXPECT_EQ(due_at, (std::vector<int>{330, 660, 990, 1320, 1650, 1980, 2310, 2640, 2970}));

  at += 5s;  // a stall: its next block is told at once
  EXPECT_TRUE(throttle.due());
  EXPECT_FALSE(throttle.due());  // the same instant again
  at += 300ms;                   // exactly the period: not yet
  EXPECT_FALSE(throttle.due());
  at += 1ms;
  EXPECT_TRUE(throttle.due());
}

}  // namespace
}  // namespace pellakin::desktop::voice
