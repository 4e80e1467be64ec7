#pragma once
// A WAV file as 16 kHz mono float samples (16/24/32-bit PCM and 32-bit float, plain or
// extensible).
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::desktop {

Result<std::vector<float>> read_wav_16k_mono(const std::string& path);

}  // namespace pellakin::desktop
