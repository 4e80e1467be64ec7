#pragma once
// Sample conversions before recognition: channels to mono, any rate to 16 kHz.
#include <cstdint>
#include <vector>

namespace pellakin::desktop::voice {

// Below two channels a copy; otherwise the average of each whole frame (a partial last frame is
// dropped).
std::vector<float> downmix_to_mono(const std::vector<float>& interleaved, uint32_t channels);

// Windowed-sinc conversion to `target` with floor(n * target / source) samples; the input
// unchanged when the rates are equal, either is 0, or there are no samples.
std::vector<float> resample_to_16k(const std::vector<float>& samples, uint32_t source, uint32_t target = 16000);

}  // namespace pellakin::desktop::voice
