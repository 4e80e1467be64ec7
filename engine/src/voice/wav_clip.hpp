#pragma once
// 16 kHz mono 16-bit WAVE clips in and out of memory.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/voice/assistant_ports.hpp"

namespace pellakin::voice {

// The 44-byte header, then the samples little-endian.
std::string wav_from_samples(const MicSamples& samples);

struct WavMono {
  std::vector<float> samples;  // channel average, as fractions of full scale
  uint32_t rate = 0;
};

// A 16-bit PCM file's data averaged to mono; none for anything else or no samples.
std::optional<WavMono> read_wav_mono(std::string_view bytes);

}  // namespace pellakin::voice
