#include <gtest/gtest.h>

#include "desktop/src/time/split_points.hpp"

namespace pellakin::desktop::time {
namespace {

constexpr int64_t kHourMs = 3'600'000;

int64_t utc_ms(int y, int mo, int d, int h = 0, int mi = 0, int64_t ms = 0) {
  return days_from_civil(y, mo, d) * 86'400'000 + h * kHourMs + mi * 60'000 + ms;
}

TEST(SplitPoints, FixedOffsetsCutAtTheNextFourOClock) {
  const auto plus_one = ZoneSetting::fixed(60);
  // 03:59:59.999 local (02:59:59.999 UTC) is one millisecond before the cut.
  EXPECT_EQ(next_split_ms(utc_ms(2026, 5, 4, 2, 59, 59'999), plus_one), utc_ms(2026, 5, 4, 3));
  // Exactly 04:00 local: the next day's 04:00.
  EXPECT_EQ(next_split_ms(utc_ms(2026, 5, 4, 3), plus_one), utc_ms(2026, 5, 5, 3));
  EXPECT_EQ(next_split_ms(utc_ms(2026, 5, 4, 20), ZoneSetting::fixed(-300)), utc_ms(2026, 5, 5, 9));
}

TEST(SplitPoints, ANamedZoneCutsAtItsOffsetChangesFirst) {
  const auto ny = named_zone("America/New_York");
  ASSERT_TRUE(ny);
  struct Case {
    int64_t t;
    int64_t cut;
  };
  const Case cases[] = {
      // Spring forward at 02:00 EST (07:00 UTC): from 01:00 local the first millisecond of EDT.
      {utc_ms(2026, 3, 8, 6), utc_ms(2026, 3, 8, 7)},
      // After the change the next cut is 04:00 EDT (08:00 UTC).
      {utc_ms(2026, 3, 8, 7, 30), utc_ms(2026, 3, 8, 8)},
      // Fall back at 02:00 EDT (06:00 UTC).
      {utc_ms(2026, 11, 1, 5), utc_ms(2026, 11, 1, 6)},
      // Then 04:00 EST (09:00 UTC).
      {utc_ms(2026, 11, 1, 6), utc_ms(2026, 11, 1, 9)},
      // An ordinary evening: the next morning's 04:00 EDT.
      {utc_ms(2026, 7, 1, 23), utc_ms(2026, 7, 2, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const int64_t cut = next_split_ms(c.t, *ny);
    EXPECT_EQ(cut, c.cut);
    EXPECT_GT(cut, c.t);
  }
}

}  // namespace
}  // namespace pellakin::desktop::time
