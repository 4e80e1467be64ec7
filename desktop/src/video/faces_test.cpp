// The face finder: its interval rule, box conversion, picture size, the JPEG stream cutter, and
// whole scans of real ffmpeg output with a scripted detector.
#include "desktop/src/video/faces.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "desktop/testing/media_fixtures.hpp"
#include "desktop/testing/scripted_face_detector.hpp"

namespace pellakin::desktop::video {
namespace {

using pellakin::testing::TempDir;

TEST(FaceInterval, TheAskedIntervalIsCheckedThenRaisedForLongMedia) {
  struct Case {
    std::optional<uint32_t> asked;
    double seconds;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 100, "200"},  {std::nullopt, 600, "200"},   {150, 20, "150"},
      {100, 0, "100"},             {2000, 7200, "2400"},         {std::nullopt, 3600, "1200"},
      {1000, 3600, "1200"},        {std::nullopt, 1500, "500"},  {std::nullopt, 7200, "2400"},
      {std::nullopt, 1e300, "4294967295"},
      {99, 1, "everyMs must be between 100 and 2000"},           {2001, 1, "everyMs must be between 100 and 2000"},
  };
  for (const auto& c : cases) {
    auto got = face_interval(c.asked, c.seconds);
    EXPECT_EQ(got ? std::to_string(*got) : got.error(), c.expected) << c.seconds;
  }
}

TEST(FaceBoxes, BottomLeftRectanglesBecomeClampedTopLeftBoxes) {
  auto box = face_box_from({0.1, 0.2, 0.3, 0.4});
  ASSERT_TRUE(box);
  EXPECT_EQ(json::write(Json{box->x, box->y, box->w, box->h}), "[0.1,0.4,0.3,0.4]");
  box = face_box_from({0.8, 0.123456, 0.5, 0.2});  // over the right edge: cut there
  EXPECT_EQ(json::write(Json{box->x, box->y, box->w, box->h}), "[0.8,0.6765,0.2,0.2]");
  EXPECT_FALSE(face_box_from({1.2, 0.2, 0.3, 0.4}));
  EXPECT_FALSE(face_box_from({0.1, -0.5, 0.3, 0.4}));
  EXPECT_FALSE(face_box_from({0.1, 0.2, std::nan(""), 0.4}));
}

TEST(FacePictureSize, AQuarterTurnExchangesWidthAndHeight) {
  auto size_of = [](const char* stream) {
    auto report = json::parse(fmt::format(R"({{"streams":[{{"codec_type":"audio"}},{}]}})", stream));
    auto size = shown_picture_size(*report);
    return size ? fmt::format("{}x{}", size->first, size->second) : std::string("none");
  };
  EXPECT_EQ(size_of(R"({"codec_type":"video","width":1920,"height":1080})"), "1920x1080");
  EXPECT_EQ(size_of(R"({"codec_type":"video","width":1920,"height":1080,"side_data_list":[{"rotation":-90}]})"), "1080x1920");
  EXPECT_EQ(size_of(R"({"codec_type":"video","width":1920,"height":1080,"tags":{"rotate":" 270 "}})"), "1080x1920");
  EXPECT_EQ(size_of(R"({"codec_type":"video","width":1920,"height":1080,"tags":{"rotate":"180"}})"), "1920x1080");
  EXPECT_EQ(size_of(R"({"codec_type":"video","width":1920,"height":1080,"side_data_list":[{"rotation":180}],"tags":{"rotate":"90"}})"),
            "1920x1080");
  EXPECT_EQ(size_of(R"({"codec_type":"video","width":0,"height":1080})"), "none");
  EXPECT_EQ(size_of(R"({"codec_type":"data"})"), "none");
}

TEST(JpegCutter, PicturesComeOutWholeHoweverTheReadsFall) {
  JpegCutter cutter;
  auto cut = cutter.feed("junk\xFF");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->empty());
  cut = cutter.feed(std::string("\xD8") + "ab\xFF");  // the start marker split over two reads
  EXPECT_TRUE(cut->empty());
  cut = cutter.feed(std::string("\xD9\xFF\xD8x\xFF\xD9\xFF\xD8rest"));
  ASSERT_EQ(cut->size(), 2u);
  EXPECT_EQ((*cut)[0], "\xFF\xD8" "ab\xFF\xD9");
  EXPECT_EQ((*cut)[1], "\xFF\xD8x\xFF\xD9");
  EXPECT_EQ(cutter.feed(std::string(16777216, 'a')).error(), "ffmpeg sent a picture that is too big");
}

class FindFaces : public ::testing::Test {
 protected:
  void SetUp() override {
    script = dir.write("faces.json", R"({"frames":[[[0.1,0.2,0.3,0.4],[1.5,0,0.1,0.1]],[]]})");
    set_face_detector_maker(testing::ScriptedFaceDetector::maker(script.string()));
  }
  void TearDown() override { set_face_detector_maker({}); }
  TempDir dir;
  std::filesystem::path script;
};

TEST_F(FindFaces, EveryPictureGetsAFrameAtItsTime) {
  const auto plain = dir.path() / "plain.mp4", clip = dir.path() / "clip.mp4";
  ASSERT_TRUE(testing::make_media(plain, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "1", "-c:v", "libx264",
                                          "-preset", "ultrafast"}));
  ASSERT_TRUE(testing::make_media(clip, {"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"}));
  auto scan = find_faces("/usr/bin/ffprobe", "/usr/bin/ffmpeg", clip, 150);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->every_ms, 150u);
  EXPECT_EQ(scan->width, 240u);
  EXPECT_EQ(scan->height, 320u);
  ASSERT_GE(scan->frames.size(), 6u);
  for (std::size_t i = 0; i < scan->frames.size(); ++i) {
    EXPECT_EQ(scan->frames[i].at, i * 150);
    EXPECT_EQ(scan->frames[i].faces.size(), i % 2 == 0 ? 1u : 0u);  // the box off the picture dropped
  }
  EXPECT_EQ(json::write(face_scan_json(*scan)["frames"][0]),
            R"({"at":0,"faces":[{"x":0.1,"y":0.4,"w":0.3,"h":0.4}]})");

  const auto sound = dir.path() / "sound.wav";
  ASSERT_TRUE(testing::make_media(sound, {"-f", "lavfi", "-i", "sine=d=1"}));
  EXPECT_EQ(find_faces("/usr/bin/ffprobe", "/usr/bin/ffmpeg", sound, std::nullopt).error(), "this file has no picture");
  EXPECT_EQ(find_faces("/usr/bin/ffprobe", "/usr/bin/ffmpeg", clip, 99).error(), "everyMs must be between 100 and 2000");
}

// A stream whose duration the probe does not give still stops at 3000 pictures, with success.
// Two rows high: the scan widens every picture to 640, and only their count matters here.
TEST_F(FindFaces, AScanStopsAtThreeThousandPictures) {
  const auto raw = dir.path() / "long.h264";
  ASSERT_TRUE(testing::make_media(raw, {"-f", "lavfi", "-i", "color=c=gray:size=128x2:rate=10", "-t", "320", "-c:v",
                                        "libx264", "-preset", "ultrafast", "-f", "h264"}));
  auto scan = find_faces("/usr/bin/ffprobe", "/usr/bin/ffmpeg", raw, 100);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->frames.size(), kMaxFacePictures);
  EXPECT_EQ(scan->frames.back().at, 2999u * 100);
}

TEST(OpenCvFaceDetector, TheCascadeLoadsAndFindsNoFaceInATestPicture) {
  TempDir dir;
  const auto still = dir.path() / "still.jpg";
  ASSERT_TRUE(testing::make_media(still, {"-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1"}));
  auto detector = opencv_face_detector();
  ASSERT_TRUE(detector) << detector.error();
  auto faces = (*detector)->detect(pellakin::testing::read_file(still));
  ASSERT_TRUE(faces) << faces.error();
  EXPECT_TRUE(faces->empty());
  EXPECT_EQ((*detector)->detect("\xFF\xD8not a picture\xFF\xD9").error(), "Apple Vision could not open the picture");
}

// The leak check at exit crashes on the thread-local block of the OpenCL runtime OpenCV would load.
TEST(OpenCvFaceDetector, NoThreadThatRunsTheCascadeLoadsOpenCl) {
  TempDir dir;
  const auto still = dir.path() / "still.jpg";
  ASSERT_TRUE(testing::make_media(still, {"-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1"}));
  const auto picture = pellakin::testing::read_file(still);
  auto detector = opencv_face_detector();
  ASSERT_TRUE(detector) << detector.error();
  EXPECT_TRUE((*detector)->detect(picture));
  std::thread([&] { EXPECT_TRUE((*detector)->detect(picture)); }).join();
  const auto maps = pellakin::testing::read_file("/proc/self/maps");
  ASSERT_NE(maps.find("libopencv_core"), std::string::npos);
  EXPECT_EQ(maps.find("libOpenCL"), std::string::npos);
}

}  // namespace
}  // namespace pellakin::desktop::video
