#pragma once
// Whole-buffer sample conversions: channels to mono, and a one-shot windowed-sinc resampler.
#include <cstdint>
#include <vector>

namespace pellakin::desktop::speech {

// Below two channels a copy; otherwise each whole frame's samples added in order and divided by
// the channel count (a partial last frame is dropped).
std::vector<float> downmix_to_mono(const std::vector<float>& interleaved, uint32_t channels);

// floor(n * to_rate / from_rate) samples; the input unchanged when the rates are equal, either is
// 0, or there are no samples. Neighbours beyond the ends weigh in but add nothing.
std::vector<float> resample_windowed_sinc(const std::vector<float>& samples, uint32_t from_rate, uint32_t to_rate);

}  // namespace pellakin::desktop::speech
