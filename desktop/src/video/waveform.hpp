#pragma once
// The sound strip of the thumbnails: one peak per bucket of 16-bit samples.
#include <cstdint>
#include <vector>

namespace pellakin::desktop::video {

struct WaveformBucket {
  uint64_t samples = 0;
  uint16_t peak = 0;  // the largest absolute sample seen
};

// Appends peak / 32768 (at most 1, three decimals) and empties the bucket; returns the value.
float waveform_bucket_flush(WaveformBucket& bucket, std::vector<float>& peaks);

}  // namespace pellakin::desktop::video
