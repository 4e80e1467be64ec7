#include "desktop/src/video/waveform.hpp"

#include <algorithm>
#include <cmath>

namespace pellakin::desktop::video {

float waveform_bucket_flush(WaveformBucket& bucket, std::vector<float>& peaks) {
  float value = std::min(static_cast<float>(bucket.peak) / 32768.0f, 1.0f);
  value = std::round(value * 1000.0f) / 1000.0f;
  peaks.push_back(value);
  bucket = {};
  return value;
}

}  // namespace pellakin::desktop::video
