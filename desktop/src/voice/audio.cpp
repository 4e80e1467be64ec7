#include "desktop/src/voice/audio.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pellakin::desktop::voice {

std::vector<float> downmix_to_mono(const std::vector<float>& interleaved, uint32_t channels) {
  if (channels < 2) return interleaved;
  std::vector<float> out;
  out.reserve(interleaved.size() / channels);
  for (std::size_t i = 0; i + channels <= interleaved.size(); i += channels) {
    float sum = 0;
    for (uint32_t c = 0; c < channels; ++c) sum += interleaved[i + c];
    out.push_back(sum / static_cast<float>(channels));
  }
  return out;
}

std::vector<float> resample_windowed_sinc(const std::vector<float>& samples, uint32_t from_rate, uint32_t to_rate) {
  if (from_rate == to_rate || from_rate == 0 || to_rate == 0 || samples.empty()) return samples;
  const double ratio = static_cast<double>(from_rate) / to_rate;
  const double cutoff = std::min(static_cast<double>(to_rate) / from_rate, 1.0);
  const auto half = static_cast<int64_t>(std::ceil(16.0 / cutoff));
  const auto n = static_cast<int64_t>(samples.size());
  const auto out_len = static_cast<std::size_t>(std::floor(static_cast<double>(n) / ratio));
  std::vector<float> out(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double t = ratio * static_cast<double>(i);
    const auto c = static_cast<int64_t>(std::floor(t));
    double acc = 0, weight_sum = 0;
    for (int64_t j = c - half + 1; j <= c + half; ++j) {
      const double x = t - static_cast<double>(j);
      const double window = 0.5 * (1 + std::cos(std::numbers::pi * x / static_cast<double>(half)));
      const double xc = x * cutoff;
      const double sinc = std::abs(xc) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * xc) / (std::numbers::pi * xc);
      const double weight = cutoff * sinc * window;
      weight_sum += weight;
      if (j >= 0 && j < n) acc += samples[static_cast<std::size_t>(j)] * weight;
    }
    out[i] = static_cast<float>(acc / weight_sum);
  }
  return out;
}

}  // namespace pellakin::desktop::voice
