#include <gtest/gtest.h>

#include "desktop/src/time/store/staged_activity.hpp"

namespace pellakin::desktop::time {
namespace {

TEST(Staging, OverTheLimitTheSmallestKeysGoButNeverAnOpenRow) {
  StagedActivity staged;
  staged.window_rows[1] = 77;  // key 1's row is open in the database
  std::vector<PendingRow> rows;
  for (uint64_t key = 1; key <= kStagedSpanLimit + 2; ++key) rows.emplace_back(WindowSpan{{}, key, 0, 0, true});
  stage_pending_rows(staged, std::move(rows));
  EXPECT_EQ(staged.windows.size(), kStagedSpanLimit);
  EXPECT_TRUE(staged.windows.contains(1));
  EXPECT_FALSE(staged.windows.contains(2));
  EXPECT_FALSE(staged.windows.contains(3));
  EXPECT_TRUE(staged.windows.contains(kStagedSpanLimit + 2));
  // A newer version of a key replaces the staged one.
  stage_pending_rows(staged, {WindowSpan{{}, 5, 0, 9, false}});
  EXPECT_EQ(staged.windows.at(5).end_ms, 9);
  for (int i = 0; i < 2'001; ++i) record_sys_event(staged, i == 0 ? "pause" : "resume", i);
  EXPECT_EQ(staged.events.size(), kStagedEventLimit);
  EXPECT_EQ(staged.events.front().at_ms, 1);
}

}  // namespace
}  // namespace pellakin::desktop::time
