#include "desktop/src/speech/timed_segments.hpp"

#include <cmath>
#include <limits>

namespace pellakin::desktop::speech {
namespace {

uint64_t segment_ms(float seconds) {
  float clamped = std::isnan(seconds) || seconds < 0.0f ? 0.0f : seconds;
  float ms = std::round(clamped * 1000.0f);  // single precision, halves away from zero
  if (ms >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

}  // namespace

std::optional<SegmentMs> next_timed_segment(std::span<const TimedSegment>& rest) {
  while (!rest.empty()) {
    const TimedSegment s = rest.front();
    rest = rest.subspan(1);
    if (s.label < 0 || !(s.start < s.end)) continue;
    SegmentMs out{segment_ms(s.start), segment_ms(s.end), s.label};
    if (out.start_ms < out.end_ms) return out;
  }
  return std::nullopt;
}

}  // namespace pellakin::desktop::speech
