#include "engine/src/ipc/messaging.hpp"

#include <gtest/gtest.h>

#include "engine/testing/test_engine.hpp"

namespace pellakin::ipc {
namespace {

using pellakin::testing::TestEngine;

TEST(MessageRate, PrunesAgedTimesAndEmptyKeys) {
  core::SendTimes map;
  auto& times = rate_times(map, "a1");
  for (int i = 0; i < 9; ++i) times.push_back(1'000 + i);
  rate_times(map, "old").push_back(0);
  EXPECT_TRUE(check_message_rate(map, "a1", 300'000));
  EXPECT_FALSE(map.contains("old"));  // exactly 300,000 ms old: gone with its key
  rate_times(map, "a1").push_back(2'000);
  EXPECT_EQ(check_message_rate(map, "a1", 300'000).error(), "rate limit reached: at most 10 messages per 5 minutes");
  // A time later than now is kept.
  rate_times(map, "future").push_back(10'000'000);
  prune_rate_times(map, 301'000, message_window_ms);
  EXPECT_TRUE(map.contains("future"));
  EXPECT_EQ(map["a1"].size(), 9u);
  prune_rate_times(map, 1'000'000, message_window_ms);
  EXPECT_FALSE(map.contains("a1"));
}

TEST(AccessRanks, TotalOrderWithUnknownLevelsAtTheEnds) {
  EXPECT_EQ(parse_access("readonly"), Access::readonly);
  EXPECT_EQ(parse_access("full"), Access::full);
  for (const char* odd : {"Edit", "READONLY", "read-only", ""}) EXPECT_EQ(parse_access(odd), Access::unknown) << odd;
  const Access order[] = {Access::readonly, Access::ask, Access::edit, Access::full};
  for (int s = 0; s < 4; ++s)
    for (int r = 0; r < 4; ++r) EXPECT_EQ(may_message(order[s], order[r]), r <= s) << s << " to " << r;
  for (Access a : order) {
    EXPECT_FALSE(may_message(a, Access::unknown));
    EXPECT_EQ(may_message(Access::unknown, a), false);
  }
}

}  // namespace
}  // namespace pellakin::ipc
