#pragma once
// A RIFF/WAVE file's samples: 16/24/32-bit integer PCM or 32-bit float, plain or extensible.
#include <cstdint>
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::voice {

struct WavSamples {
  std::vector<float> samples;  // channels still interleaved
  uint32_t channels = 0;
  uint32_t rate = 0;
};

Result<WavSamples> read_wav_file(const std::string& path);

}  // namespace pellakin::desktop::voice
