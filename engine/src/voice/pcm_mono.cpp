#include "engine/src/voice/pcm_mono.hpp"

namespace pellakin::voice {

std::vector<float> pcm16_to_mono(std::string_view samples, std::size_t frame_bytes, uint16_t channels) {
  std::vector<float> out;
  if (frame_bytes == 0 || channels == 0) return out;
  std::size_t frames = samples.size() / frame_bytes;
  out.reserve(frames);
  constexpr float scale = 1.0f / 32768.0f;
  for (std::size_t f = 0; f < frames; ++f) {
    const char* frame = samples.data() + f * frame_bytes;
    float sum = 0.0f;
    for (uint16_t c = 0; c < channels && 2u * c + 1 < frame_bytes; ++c) {
      auto lo = static_cast<uint8_t>(frame[2 * c]);
      auto hi = static_cast<uint8_t>(frame[2 * c + 1]);
      auto sample = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
      sum += static_cast<float>(sample) * scale;
    }
    out.push_back(sum / static_cast<float>(channels));
  }
  return out;
}

}  // namespace pellakin::voice
