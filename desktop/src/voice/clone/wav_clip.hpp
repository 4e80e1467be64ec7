#pragma once
// A speech clip as a mono 16-bit PCM WAV file's bytes.
#include <cstdint>
#include <span>
#include <string>

namespace pellakin::desktop::voice::clone {

std::string encode_wav_clip(std::span<const float> samples, uint32_t sample_rate);

}  // namespace pellakin::desktop::voice::clone
