#pragma once
// Labelled time ranges in seconds turned into whole milliseconds, the unusable ones skipped.
#include <cstdint>
#include <optional>
#include <span>

namespace pellakin::desktop::speech {

struct TimedSegment {
  float start = 0.0f;
  float end = 0.0f;
  int32_t label = 0;
};

struct SegmentMs {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;
  int32_t label = 0;
  bool operator==(const SegmentMs&) const = default;
};

// Takes segments from the front of `rest` until one is usable; `rest` keeps what follows it.
std::optional<SegmentMs> next_timed_segment(std::span<const TimedSegment>& rest);

}  // namespace pellakin::desktop::speech
