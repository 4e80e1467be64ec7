#include "engine/src/voice/pcm_mono.hpp"

#include <gtest/gtest.h>

namespace pellakin::voice {
namespace {
std::string pcm(std::initializer_list<int16_t> samples) {
  std::string out;
  for (int16_t s : samples) {
    auto u = static_cast<uint16_t>(s);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}
}  // namespace

TEST(PcmMono, MixesFramesToOneSampleEach) {
  struct {
    std::string data;
    uint16_t channels;
    std::vector<float> mono;
  } cases[] = {
      {pcm({16384, -16384}), 2, {0.0f}},
      {pcm({32767, 32767}), 2, {32767.0f / 32768.0f}},
      {pcm({-32768}), 1, {-1.0f}},
      {pcm({1, 2, 3, 4, 5}), 2, {1.5f / 32768.0f, 3.5f / 32768.0f}},  // 10 bytes: the last 2 ignored
      {pcm({-32768, -32768, -32768}), 3, {-1.0f}},
      {pcm({8192, 0, -8192, 16384}), 1, {0.25f, 0.0f, -0.25f, 0.5f}},
      {"", 2, {}},
      {pcm({100}), 2, {}},  // less than one frame
  };
  for (auto& c : cases) {
    EXPECT_EQ(pcm16_to_mono(c.data, 2u * c.channels, c.channels), c.mono) << c.data.size() << " bytes";
  }
}

}  // namespace pellakin::voice
