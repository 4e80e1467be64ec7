#pragma once
// Mono samples from the interleaved 16-bit PCM of a WAVE file's data chunk.
#include <cstdint>
#include <string_view>
#include <vector>

namespace pellakin::voice {

// One float per whole frame (`frame_bytes`, twice the channel count; never 0): the mean of the
// frame's little-endian signed samples, each scaled by 2^-15, so -1 to just below 1. Bytes of a
// last partial frame are ignored.
std::vector<float> pcm16_to_mono(std::string_view samples, std::size_t frame_bytes, uint16_t channels);

}  // namespace pellakin::voice
