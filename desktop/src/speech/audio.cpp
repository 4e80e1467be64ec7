#include "desktop/src/speech/audio.hpp"

#include "desktop/src/speech/pcm_stream.hpp"

namespace pellakin::desktop::speech {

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
  // The streaming resampler's filter: its taps are worked out once per phase, not two sines per
  // tap of every output sample (minutes of CPU for a long recording).
  Resampler resampler(from_rate, to_rate);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<uint64_t>(samples.size()) * to_rate / from_rate));
  resampler.push(samples, out);
  resampler.finish(out);
  return out;
}

}  // namespace pellakin::desktop::speech
