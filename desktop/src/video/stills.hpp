#pragma once
// Where a media's picture stands still for a second or more, by ffmpeg's freeze detector.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/video/tools.hpp"

namespace pellakin::desktop::video {

struct StillSpan {
  uint64_t start = 0, end = 0;  // milliseconds
};

struct StillScan {
  std::vector<StillSpan> spans;
  double duration_seconds = 0;
};

// round(max(t, 0) x 1000), halves away from zero, saturating.
uint64_t ms_from_seconds(double seconds);
// The freeze detector's log lines as spans, in order; touching or overlapping spans merge and a
// freeze still open at the end lasts to the duration.
std::vector<StillSpan> still_spans_from_log(std::string_view log, double duration_seconds);
Result<StillScan> still_task(const ToolPaths& tools, const std::filesystem::path& media);

}  // namespace pellakin::desktop::video
