#include "desktop/src/tracker/wall_steps.hpp"

#include <algorithm>

namespace pellakin::desktop::tracker {

WallReading WallStepWatch::read(int64_t wall_ms, uint64_t mono_ms) {
  if (!started_) {
    started_ = true;
    last_ms_ = wall_ms;
    mono_at_ = mono_ms;
    return {wall_ms, std::nullopt, wall_ms, wall_ms};
  }
  const int64_t advance = mono_ms > mono_at_ ? static_cast<int64_t>(mono_ms - mono_at_) : 0;
  const int64_t expected = last_ms_ + advance;
  const int64_t off = wall_ms - expected;
  WallReading reading;
  if (asleep_ || (off <= kWallStepToleranceMs && off >= -kWallStepToleranceMs)) {
    // Drift, or a sleep: the wall clock's time, but never back.
    reading.now_ms = std::max(last_ms_, wall_ms);
    if (asleep_) slept_ms_ += std::max<int64_t>(0, off);
  } else {
    stepped_ms_ += off;
    reading.now_ms = wall_ms;
    reading.stepped_from_ms = expected;
  }
  last_ms_ = reading.now_ms;
  mono_at_ = mono_ms;
  reading.steady_ms = reading.now_ms - stepped_ms_;
  reading.awake_ms = reading.steady_ms - slept_ms_;
  return reading;
}

}  // namespace pellakin::desktop::tracker
