#include "engine/src/coding_git/coding_status.hpp"

#include <gtest/gtest.h>

namespace pellakin::coding_git {
namespace {

using std::chrono::milliseconds;

TEST(CodingStatusDueTimes, RefreshesOfOneChatAreSpacedAndOldEntriesGo) {
  CodingStatusDue due;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const CodingStatusKey main{"a", std::nullopt};
  const CodingStatusKey thread{"a", 7};
  // A burst for one chat: now, +500, +1000; another chat of the agent is not delayed.
  EXPECT_EQ(next_coding_status_due(due, main, t0), t0);
  EXPECT_EQ(next_coding_status_due(due, main, t0 + milliseconds(3)), t0 + milliseconds(500));
  EXPECT_EQ(next_coding_status_due(due, main, t0 + milliseconds(5)), t0 + milliseconds(1000));
  EXPECT_EQ(next_coding_status_due(due, thread, t0 + milliseconds(6)), t0 + milliseconds(6));
  // 100 ms after the last refresh ran, the spacing still holds.
  EXPECT_EQ(next_coding_status_due(due, main, t0 + milliseconds(1100)), t0 + milliseconds(1500));
  EXPECT_EQ(due.size(), 1u);  // the thread's refresh is long past
  // Two seconds later: at once, and only this chat is remembered.
  EXPECT_EQ(next_coding_status_due(due, thread, t0 + milliseconds(3500)), t0 + milliseconds(3500));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due.begin()->first, thread);
}

}  // namespace
}  // namespace pellakin::coding_git
