#pragma once
// A RIFF/WAVE file brought to what the recogniser takes: 16/24/32-bit integer PCM or 32-bit
// float, plain or extensible, any rate and channel count within bounds, as 16 kHz mono.
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop::speech {

// Channels beyond this are refused; no recording device or mixer writes more.
inline constexpr unsigned kMostWavChannels = 64;

// Only a regular file is read. The header and the length of its data (as far as the file
// reaches) are checked first; then the samples are read in blocks, each block downmixed and
// resampled at once, so only the 16 kHz result is ever held.
Result<std::vector<float>> read_wav_16k_mono(const std::string& path);

}  // namespace pellakin::desktop::speech
