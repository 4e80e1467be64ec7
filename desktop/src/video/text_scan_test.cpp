// On-screen text: the scan's rules (interval, thumbnails, change test, words and boxes) and a
// whole scan of real ffmpeg frames with a scripted recogniser.
#include "desktop/src/video/text_scan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "desktop/testing/media_fixtures.hpp"

namespace pellakin::desktop::video {
namespace {

using pellakin::testing::TempDir;

TEST(TextScanRules, IntervalThumbnailSizeAndFrameNames) {
  EXPECT_EQ(ocr_interval(0, 600), 500u);
  EXPECT_EQ(ocr_interval(60000, 12000), 10000u);
  EXPECT_EQ(ocr_interval(500, 7200), 6000u);
  EXPECT_EQ(ocr_interval(500, 7200.001), 6001u);
  EXPECT_EQ(ocr_interval(700, std::nan("")), 700u);
  using Size = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(ocr_thumb_size(1920, 1080), Size(480, 270));
  EXPECT_EQ(ocr_thumb_size(3840, 2160), Size(480, 270));
  EXPECT_EQ(ocr_thumb_size(1280, 720), Size(320, 180));
  EXPECT_EQ(ocr_thumb_size(std::nullopt, 720), Size(480, 270));
  EXPECT_EQ(ocr_thumb_size(4, 4), Size(2, 2));
  EXPECT_EQ(parse_frame_name("f-000001.png"), 1u);
  EXPECT_EQ(parse_frame_name("f-+12.png"), 12u);
  for (const char* refused : {"f-.png", "f-1.PNG", "t-000001.gray", "f--1.png", "f-1a.png", "f-99999999999999999999.png", "f-"})
    EXPECT_FALSE(parse_frame_name(refused)) << refused;
  EXPECT_TRUE(check_skip_spans({{1000, 2000}}));
  EXPECT_EQ(check_skip_spans({{1000, 1000}}).error(), "invalid skip spans");
  EXPECT_EQ(check_skip_spans(SkipSpans(5001, {0, 1})).error(), "invalid skip spans");
  EXPECT_EQ(read_skip_spans(*json::parse("[[1,2,3]]")).error(), "invalid length 3, expected a tuple of size 2");
  EXPECT_EQ(read_skip_spans(*json::parse("[[-1,2]]")).error(), "invalid value: integer `-1`, expected u64");
}

TEST(TextScanRules, TheChangeTestToleratesNoiseButNotAChangedPixel) {
  const uint32_t tw = 16, th = 10;
  const std::string base(tw * th, '\x80');
  auto with = [&](std::size_t at, int delta) {
    auto t = base;
    t[at] = static_cast<char>(0x80 + delta);
    return t;
  };
  EXPECT_TRUE(thumb_changed(nullptr, base, tw, th));
  EXPECT_FALSE(thumb_changed(&base, base, tw, th));
  EXPECT_TRUE(thumb_changed(&base, with(5, 33), tw, th));
  EXPECT_FALSE(thumb_changed(&base, with(5, 32), tw, th));  // one 8x8 block: 32 / 64 = 0.5
  // The right-edge block is 8 x 8 too; the bottom-right one only 8 x 2: 32 / 16 = 2, then 4.
  auto edge = with(tw * 9 + 15, 32);
  EXPECT_FALSE(thumb_changed(&base, edge, tw, th));
  edge[tw * 9 + 14] = static_cast<char>(0x80 + 32);
  edge[tw * 8 + 14] = static_cast<char>(0x80 + 1);
  EXPECT_TRUE(thumb_changed(&base, edge, tw, th));
  EXPECT_TRUE(thumb_changed(&base, base.substr(1), tw, th));
}

TEST(TextScanRules, WordsAreWhiteSpaceRunsCountedInUtf16) {
  TextObservation line{"a \xF0\x9F\x98\x80 b", 0.9, {0.1, 0.5, 0.4, 0.1}, {}};
  line.ranges = {{0, 1, {0.1, 0.5, 0.05, 0.1}}, {2, 4, {0.2, 0.5, 0.05, 0.1}}, {5, 6, {0.3, 0.5, 0.05, 0.1}}};
  auto entry = text_line_json(line);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["text"], line.text);
  std::vector<std::pair<int, int>> ranges;
  for (const auto& w : (*entry)["words"]) ranges.emplace_back(w["start"], w["end"]);
  EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{0, 1}, {2, 4}, {5, 6}}));
  EXPECT_EQ(json::write((*entry)["box"]), R"({"x":0.1,"y":0.4,"w":0.4,"h":0.1})");

  // At most 200 word boxes; a word the recogniser has no box for is left out.
  TextObservation many{"", 1, {}, {}};
  for (int i = 0; i < 250; ++i) {
    many.text += "w ";
    if (i != 3) many.ranges.push_back({static_cast<uint64_t>(2 * i), static_cast<uint64_t>(2 * i + 1), {}});
  }
  EXPECT_EQ((*text_line_json(many))["words"].size(), 199u);
  EXPECT_FALSE(text_line_json({"unsure", 0.29, {}, {}}));
  EXPECT_FALSE(text_line_json({" \u3000 ", 1, {}, {}}));
  // A box partly outside the picture stays within it.
  EXPECT_EQ(json::write(text_box_json({-0.2, 0.9, 1.5, 0.3})), R"({"x":0.0,"y":0.0,"w":1.0,"h":0.3})");
}

// Answers one line per picture and counts the pictures it was given.
class CountingRecognizer final : public TextRecognizer {
 public:
  explicit CountingRecognizer(int* calls) : calls_(calls) {}
  Result<std::vector<TextObservation>> recognize(const std::filesystem::path& picture) override {
    ++*calls_;
    if (!std::filesystem::exists(picture)) return fail("no picture");
    return std::vector<TextObservation>{{"Same screen", 0.8, {0, 0, 1, 0.1}, {{0, 4, {0, 0, 0.4, 0.1}}}}};
  }

 private:
  int* calls_;
};

class TextScan : public ::testing::Test {
 protected:
  static constexpr const char* kProject = "3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b";
  static constexpr const char* kMedia = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  void SetUp() override {
    store->root = dir.path();
    set_text_recognizer_maker([this]() -> Result<std::unique_ptr<TextRecognizer>> {
      return std::unique_ptr<TextRecognizer>(std::make_unique<CountingRecognizer>(&calls));
    });
  }
  void TearDown() override { set_text_recognizer_maker({}); }
  void add_media(const std::vector<std::string>& make_args) {
    const auto file = dir.path() / kProject / "media" / (std::string(kMedia) + ".mp4");
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(testing::make_media(file, make_args));
    ManifestMap media;
    manifest_map_insert(media, kMedia, {"screen.mp4", CopyOriginal{"mp4"}, std::string(64, 'a'), 1});
    std::ofstream(dir.path() / kProject / "manifest.json") << manifest_text(media);
  }
  Result<Json> scan(uint64_t every_ms, const SkipSpans& spans) {
    return ocr_frames(store, kProject, kMedia, every_ms, spans, "/usr/bin/ffmpeg", "/usr/bin/ffprobe");
  }
  TempDir dir;
  std::shared_ptr<VideoStore> store = std::make_shared<VideoStore>();
  int calls = 0;
};

TEST_F(TextScan, AStillScreenIsReadOnceAndSkippedSpansAreLeftOut) {
  EXPECT_EQ(scan(500, {}).error(), "This file is not on this computer");
  add_media({"-f", "lavfi", "-i", "color=c=white:size=320x240:rate=10", "-t", "5", "-c:v", "libx264", "-preset", "ultrafast"});
  auto reply = scan(0, {{1000, 2000}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["everyMs"], 500);
  std::vector<uint64_t> times;
  for (const auto& f : (*reply)["frames"]) times.push_back(f["t"]);
  EXPECT_EQ(times, (std::vector<uint64_t>{0, 500, 2000, 2500, 3000, 3500, 4000, 4500}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*reply)["reused"], 7);
  EXPECT_EQ(json::write((*reply)["frames"][1]["lines"][0]["words"]),
            R"([{"start":0,"end":4,"box":{"x":0.0,"y":0.9,"w":0.4,"h":0.1}}])");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kProject / (std::string("ocr-") + kMedia)));
}

TEST_F(TextScan, AMediaWithoutPictureFailsToGiveFrames) {
  const auto file = dir.path() / kProject / "media" / (std::string(kMedia) + ".mp4");
  add_media({"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac"});
  EXPECT_EQ(scan(500, {}).error(), "Reading frames failed.");
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kProject / (std::string("ocr-") + kMedia)));
}

}  // namespace
}  // namespace pellakin::desktop::video
