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
    double sum = 0;
    for (uint32_t c = 0; c < channels; ++c) sum += interleaved[i + c];
    out.push_back(static_cast<float>(sum / channels));
  }
  return out;
}

std::vector<float> resample_to_16k(const std::vector<float>& samples, uint32_t source, uint32_t target) {
  if (source == target || source == 0 || target == 0 || samples.empty()) return samples;
  const std::size_t out_len = static_cast<std::size_t>(static_cast<uint64_t>(samples.size()) * target / source);
  const double ratio = static_cast<double>(target) / source;
  const double cutoff = std::min(1.0, ratio);  // low-pass below the lower Nyquist frequency
  constexpr int kHalfWidth = 16;
  const double radius = kHalfWidth / cutoff;
  std::vector<float> out(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double center = i / ratio;
    const auto first = static_cast<long>(std::ceil(center - radius));
    const auto last = static_cast<long>(std::floor(center + radius));
    double acc = 0, weight_sum = 0;
    for (long j = std::max(0L, first); j <= std::min<long>(last, static_cast<long>(samples.size()) - 1); ++j) {
      const double x = (j - center) * cutoff;
      const double sinc = x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
      const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * (j - center) / radius);  // Hann
      const double w = sinc * window;
      acc += samples[static_cast<std::size_t>(j)] * w;
      weight_sum += w;
    }
    out[i] = static_cast<float>(weight_sum != 0 ? acc / weight_sum : 0);
  }
  return out;
}

}  // namespace pellakin::desktop::voice
