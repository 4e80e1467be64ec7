#include <gtest/gtest.h>

#include "desktop/src/video/waveform.hpp"

namespace pellakin::desktop::video {
namespace {

TEST(Waveform, BucketsCloseToThreeDecimalPeaks) {
  std::vector<float> peaks;
  for (auto [peak, value] : std::initializer_list<std::pair<uint16_t, float>>{
           {32768, 1.0f}, {16384, 0.5f}, {1, 0.0f}, {33, 0.001f}, {65535, 1.0f}, {0, 0.0f}}) {
    WaveformBucket bucket{512, peak};
    EXPECT_EQ(waveform_bucket_flush(bucket, peaks), value) << peak;
    EXPECT_EQ(bucket.samples, 0u);
    EXPECT_EQ(bucket.peak, 0u);
  }
  EXPECT_EQ(peaks, (std::vector<float>{1.0f, 0.5f, 0.0f, 0.001f, 1.0f, 0.0f}));
}

}  // namespace
}  // namespace pellakin::desktop::video
