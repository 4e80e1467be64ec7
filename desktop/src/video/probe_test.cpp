#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/video/probe.hpp"

namespace pellakin::desktop::video {
namespace {

using pellakin::testing::TempDir;

// A clip made by ffmpeg itself: test picture and a tone.
std::filesystem::path make_clip(const std::filesystem::path& folder, const std::string& size, const std::string& rate,
                                bool sound) {
  auto out = folder / "clip.mp4";
  process::Command ffmpeg("/usr/bin/ffmpeg");
  ffmpeg.args({"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
               "testsrc=size=" + size + ":rate=" + rate + ":duration=0.5"});
  if (sound) ffmpeg.args({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-c:a", "aac"});
  ffmpeg.args({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
  auto ran = process::run(std::move(ffmpeg));
  EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error());
  return out;
}

TEST(MediaProbe, AGeneratedClipGivesItsFactsAndRecord) {
  TempDir tmp;
  auto clip = make_clip(tmp.path(), "1920x1080", "30000/1001", true);
  auto report = ffprobe_json("/usr/bin/ffprobe", clip);
  ASSERT_TRUE(report) << report.error();
  auto facts = parse_probe(*report);
  EXPECT_EQ(facts.fps, 29.97);
  EXPECT_EQ(facts.width, 1920u);
  EXPECT_EQ(facts.height, 1080u);
  EXPECT_TRUE(facts.has_audio);
  EXPECT_GT(facts.duration_seconds, 0.4);
  EXPECT_LT(facts.duration_seconds, 0.7);
  MediaEntry entry{"clip", CopyOriginal{"mp4"}, std::string(64, 'c'), 42};
  auto record = media_info_record("m1", entry, *report);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mediaId", "name", "sha256", "sizeBytes", "durationSeconds", "hasAudio",
                                            "fps", "width", "height", "probe"}));
  EXPECT_EQ(record["probe"], *report);
  EXPECT_EQ(record["fps"], 29.97);
}

TEST(MediaProbe, FailuresOfFfprobeAreWorded) {
  TempDir tmp;
  EXPECT_EQ(ffprobe_json(tmp.path() / "nowhere" / "ffprobe", "/x.mp4").error(),
            "could not run ffprobe: No such file or directory");
  std::ofstream(tmp.path() / "junk.mp4") << "not a movie";
  auto junk = ffprobe_json("/usr/bin/ffprobe", tmp.path() / "junk.mp4");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("ffprobe could not read this file: ")) << junk.error();
  EXPECT_NE(junk.error().find("Invalid data"), std::string::npos) << junk.error();
  // A program that fails with a long message keeps its last 300 characters; one that prints
  // something other than JSON is unreadable output.
  auto script = [&](const std::string& name, const std::string& body) {
    auto path = tmp.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  auto noisy = ffprobe_json(script("noisy", "printf '  %0900d' 0 >&2; printf 'TAIL-END \\n' >&2; exit 3"), "/x");
  ASSERT_FALSE(noisy);
  const std::string noisy_prefix = "ffprobe could not read this file: ";
  EXPECT_EQ(noisy.error().size(), noisy_prefix.size() + 300);
  EXPECT_TRUE(noisy.error().ends_with("0TAIL-END")) << noisy.error();
  EXPECT_EQ(ffprobe_json(script("blank", "echo '   ' >&2; exit 1"), "/x").error(), noisy_prefix);
  auto garbled = ffprobe_json(script("garbled", "echo '{\"a\":1} x'"), "/x");
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().starts_with("ffprobe gave unreadable output: ")) << garbled.error();
}

TEST(MediaProbe, FrameRatesAndReportShapes) {
  struct Rate {
    const char* text;
    std::optional<double> fps;
  };
  for (auto [text, fps] : std::initializer_list<Rate>{{"30000/1001", 29.97}, {"24000/1001", 23.976}, {"25/1", 25.0},
                                                      {" 30 ", 30.0}, {"0/0", std::nullopt}, {"1/2/3", std::nullopt},
                                                      {"x/1", std::nullopt}, {"-25/1", std::nullopt},
                                                      {"inf/1", std::nullopt}})
    EXPECT_EQ(parse_frame_rate(text), fps) << text;

  struct Shape {
    const char* report;
    double duration;
    bool audio;
    std::optional<double> fps;
    std::optional<uint32_t> width;
  };
  for (const auto& s : std::initializer_list<Shape>{
           {R"({"format":{"duration":"12.345000"}})", 12.345, false, std::nullopt, std::nullopt},
           {R"({"format":{"duration":"N/A"},"streams":[{"duration":"10.0"},{"duration":"10.5"}]})", 10.5, false,
            std::nullopt, std::nullopt},
           {R"({"format":{"duration":-1},"streams":[{"duration":3}]})", 3, false, std::nullopt, std::nullopt},
           {R"({"format":{}})", 0, false, std::nullopt, std::nullopt},
           {R"([1,2])", 0, false, std::nullopt, std::nullopt},
           {R"({"streams":[{"codec_type":"audio"}]})", 0, true, std::nullopt, std::nullopt},
           {R"({"streams":[{"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"25/1","width":0}]})", 0, false,
            25.0, std::nullopt},
           {R"({"streams":[{"codec_type":"video","width":1920.0}]})", 0, false, std::nullopt, std::nullopt},
           // The first video stream counts, a cover picture included.
           {R"({"streams":[{"codec_type":"video","avg_frame_rate":"90000/1","width":600},{"codec_type":"video","avg_frame_rate":"30/1","width":1920}]})",
            0, false, 90000.0, 600u},
       }) {
    auto facts = parse_probe(Json::parse(s.report));
    EXPECT_EQ(facts.duration_seconds, s.duration) << s.report;
    EXPECT_EQ(facts.has_audio, s.audio) << s.report;
    EXPECT_EQ(facts.fps, s.fps) << s.report;
    EXPECT_EQ(facts.width, s.width) << s.report;
  }
  EXPECT_EQ(text_tail("  \u00e9abc\u00e9 \n", 3), "bc\u00e9");
  EXPECT_EQ(text_tail("short", 300), "short");
}

}  // namespace
}  // namespace pellakin::desktop::video
