#include <gtest/gtest.h>
#include <cmath>
#include <span>

#include "desktop/src/speech/timed_segments.hpp"

namespace pellakin::desktop::speech {
namespace {

TEST(TimedSegments, WholeMillisecondsAndSkips) {
  const TimedSegment segments[] = {
      {1.2f, 1.2004f, 0},   // rounds to 1200 at both ends
      {2.0f, 1.0f, 1},      // backwards
      {0.5f, 1.0f, -1},     // no label
      {NAN, 0.25f, 2},      // a NaN start is not below its end
      {-3.0f, 0.0015f, 3},  // clamped start; 1.5 ms rounds away from zero
      {1e30f, INFINITY, 4}, // saturates at both ends: same value, skipped
  };
  std::span<const TimedSegment> rest(segments);
  EXPECT_EQ(next_timed_segment(rest), (SegmentMs{0, 2, 3}));
  EXPECT_EQ(next_timed_segment(rest), std::nullopt);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace pellakin::desktop::speech
