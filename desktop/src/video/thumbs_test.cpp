// Thumbnail strips and sound levels: the peak meter over reads of any length, the filter text,
// and the runner against Debian's ffmpeg behind a logging wrapper.
#include "desktop/src/video/thumbs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/video/probe.hpp"
#include "desktop/testing/media_fixtures.hpp"

namespace pellakin::desktop::video {
namespace {

using pellakin::testing::TempDir;

std::string pcm_samples(std::size_t n, int16_t value) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += static_cast<char>(static_cast<uint16_t>(value) & 0xFF);
    out += static_cast<char>(static_cast<uint16_t>(value) >> 8);
  }
  return out;
}

std::string levels_text(const std::vector<float>& levels) {
  Json out = Json::array();
  for (float l : levels) out.push_back(static_cast<double>(l));
  return json::write(out);
}

TEST(PeakMeter, EveryHundredSixtySamplesGiveOneLevel) {
  PeakMeter second;
  second.feed(pcm_samples(8000, 16384));
  second.finish();
  EXPECT_EQ(second.levels, std::vector<float>(50, 0.5f));
  struct Case {
    std::string bytes;
    std::string levels;
  };
  const std::vector<Case> cases = {
      {pcm_samples(161, 0), "[0.0,0.0]"},
      {pcm_samples(160, -32768) + pcm_samples(160, 32767) + pcm_samples(1, 100), "[1.0,1.0,0.003000000026077032]"},
      {pcm_samples(159, 3) + pcm_samples(1, -16384) + "\x01", "[0.5]"},  // a lone last byte is dropped
  };
  for (const auto& c : cases) {
    // Fed in reads of 7 bytes, so samples straddle the reads.
    PeakMeter meter;
    for (std::size_t at = 0; at < c.bytes.size(); at += 7) meter.feed(std::string_view(c.bytes).substr(at, 7));
    meter.finish();
    EXPECT_EQ(levels_text(meter.levels), c.levels);
  }
  EXPECT_EQ(thumbs_filter(12.3456), "fps=10/12.346,scale=-2:90,tile=10x1");
  EXPECT_EQ(thumbs_filter(0), "fps=1,scale=-2:90,tile=10x1");
}

TEST(ThumbsRunner, TheStripIsMadeOnceAndTheSoundReadEveryTime) {
  TempDir dir;
  testing::make_logging_tools(dir.path() / "tools");
  const ToolPaths tools{dir.path() / "tools/ffmpeg", dir.path() / "tools/ffprobe"};
  const auto clip = dir.path() / "clip.mkv";
  ASSERT_TRUE(testing::make_media(clip, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi", "-i",
                                         "aevalsrc=0.5:s=8000:d=2", "-t", "2", "-c:v", "mpeg4", "-c:a", "pcm_s16le"}));
  const auto strip = dir.path() / "thumbs/m.jpg";
  auto levels = ffmpeg_runner(tools, clip, strip);
  ASSERT_TRUE(levels) << levels.error();
  EXPECT_EQ(*levels, std::vector<float>(100, 0.5f));
  auto facts = parse_probe(*ffprobe_json("/usr/bin/ffprobe", strip));
  EXPECT_EQ(facts.height, 90u);
  EXPECT_EQ(facts.width, 1200u);  // ten frames of 120 x 90
  EXPECT_EQ(testing::logged_runs(dir.path() / "tools").size(), 2u);
  ASSERT_TRUE(ffmpeg_runner(tools, clip, strip));
  const auto runs = testing::logged_runs(dir.path() / "tools");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NE(runs[2].args.find("s16le"), std::string::npos);

  const auto silent = dir.path() / "silent.mp4";
  ASSERT_TRUE(testing::make_media(silent, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1"}));
  levels = ffmpeg_runner(tools, silent, dir.path() / "thumbs/s.jpg");
  ASSERT_TRUE(levels) << levels.error();
  EXPECT_TRUE(levels->empty());
  EXPECT_EQ(testing::logged_runs(dir.path() / "tools").size(), 4u);
  // No picture at all: no strip, and nothing left at its working path.
  const auto sound = dir.path() / "sound.wav";
  ASSERT_TRUE(testing::make_media(sound, {"-f", "lavfi", "-i", "sine=d=1"}));
  levels = ffmpeg_runner(tools, sound, dir.path() / "thumbs/w.jpg");
  ASSERT_FALSE(levels);
  EXPECT_TRUE(levels.error().starts_with("ffmpeg could not make thumbnails: ")) << levels.error();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "thumbs/w.part.jpg"));
}

}  // namespace
}  // namespace pellakin::desktop::video
