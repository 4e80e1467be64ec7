#pragma once
// The editor's timeline aids for one media: a strip of ten frames, 90 pixels high, made once and
// kept in "thumbs", and the sound's peak levels, 50 a second, decoded afresh on every call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "desktop/src/video/tools.hpp"
#include "desktop/src/video/waveform.hpp"

namespace pellakin::desktop::video {

inline constexpr uint64_t kSamplesPerPeak = 160;  // of 8000 a second: 50 levels a second

// Levels of 16-bit little-endian mono sound fed in reads of any length.
struct PeakMeter {
  std::vector<float> levels;
  WaveformBucket bucket;
  std::optional<uint8_t> carry;  // the low byte of a sample split between two reads

  void feed(std::string_view bytes);
  // Closes a last partial bucket; a lone byte left over is dropped.
  void finish();
};

// "fps=10/{d:.3f},scale=-2:90,tile=10x1", or "fps=1,..." without a usable duration.
std::string thumbs_filter(double duration_seconds);

// The strip (made when missing) and the sound's levels (empty without sound).
Result<std::vector<float>> ffmpeg_runner(const ToolPaths& tools, const std::filesystem::path& media,
                                         const std::filesystem::path& strip);

}  // namespace pellakin::desktop::video
