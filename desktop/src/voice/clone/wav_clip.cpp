#include "desktop/src/voice/clone/wav_clip.hpp"

#include <algorithm>
#include <cmath>

namespace pellakin::desktop::voice::clone {
namespace {

void wav_put(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

int16_t wav_sample(float x) {
  if (std::isnan(x)) return 0;
  double scaled = std::round(static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * 32767.0);  // halves away from zero
  return static_cast<int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

}  // namespace

std::string encode_wav_clip(std::span<const float> samples, uint32_t sample_rate) {
  // A size field past 4 GiB is pinned so that the RIFF size stays the largest 32-bit value.
  const uint32_t data_bytes = samples.size() <= 2147483647u ? static_cast<uint32_t>(samples.size() * 2) : 4294967259u;
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out += "RIFF";
  wav_put(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  wav_put(out, 16, 4);
  wav_put(out, 1, 2);
  wav_put(out, 1, 2);
  wav_put(out, sample_rate, 4);
  wav_put(out, sample_rate * 2, 4);
  wav_put(out, 2, 2);
  wav_put(out, 16, 2);
  out += "data";
  wav_put(out, data_bytes, 4);
  for (float x : samples) wav_put(out, static_cast<uint16_t>(wav_sample(x)), 2);
  return out;
}

}  // namespace pellakin::desktop::voice::clone
