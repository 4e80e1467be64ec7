// The editor's aids through the scripted program, called by the remote app's video page, with
// Debian's ffmpeg (behind a logging wrapper) and clips made with it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/video/probe.hpp"
#include "desktop/src/video/store.hpp"
#include "desktop/testing/media_fixtures.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop::editing_test {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;
namespace stdfs = std::filesystem;

constexpr const char* kProject = "3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b";
constexpr const char* kClip = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kSilent = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kSound = "2a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kEditor = "https://app.corvessa.com/dashboard/talk/video/x";

using testing::error_of;

// A home with a project whose media are clips made by the test, and ffmpeg behind the wrapper.
class EditingAids : public ::testing::Test {
 protected:
  void SetUp() override { testing::make_logging_tools(tools()); }
  stdfs::path tools() const { return home.path() / "tools"; }
  stdfs::path project() const { return home.path() / "Videos/Corvessa" / kProject; }
  // Makes media/<id>.<ext> with ffmpeg and lists it under `name`.
  void add_media(const char* id, const std::string& name, const std::string& ext, const std::vector<std::string>& make) {
    const auto file = project() / "media" / fmt::format("{}.{}", id, ext);
    stdfs::create_directories(file.parent_path());
    ASSERT_TRUE(testing::make_media(file, make)) << name;
    auto media = video::read_manifest(store(), kProject);
    video::manifest_map_insert(*media, id, {name, video::CopyOriginal{ext}, std::string(64, 'a'), stdfs::file_size(file)});
    std::ofstream(project() / "manifest.json") << video::manifest_text(*media);
  }
  const video::VideoStore& store() {
    store_.root = home.path() / "Videos/Corvessa";
    return store_;
  }
  void start(std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--hidden", "--tool-folders", tools().string()});
    app.emplace(home.path(), extra, std::vector<std::pair<std::string, std::string>>{{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"}});
  }
  Json call(const char* command, Json args) {
    args["projectId"] = kProject;
    return app->request({{"op", "invoke"}, {"window", "main"}, {"url", kEditor}, {"command", command}, {"args", args}});
  }
  std::vector<Json> progress_on(int channel) {
    std::vector<Json> out;
    const Json answer = app->request({{"op", "events"}});
    for (const auto& e : answer["events"])
      if (e.value("channel", -1) == channel) out.push_back(e["payload"]);
    return out;
  }
  std::size_t runs() const { return testing::logged_runs(tools()).size(); }

  TempDir home;
  video::VideoStore store_;
  std::optional<ScriptedApp> app;
};

// The grey level of one pixel of the picture at `seconds`.
int grey_at(const stdfs::path& video, double seconds, int x, int y) {
  process::Command grab("/usr/bin/ffmpeg");
  grab.args({"-nostdin", "-hide_banner", "-loglevel", "error", "-ss", fmt::format("{}", seconds), "-i", video.string(),
             "-frames:v", "1", "-vf", fmt::format("crop=1:1:{}:{},format=gray", x, y), "-f", "rawvideo", "-"});
  auto out = process::run(std::move(grab));
  if (!out || out->out.size() != 1) return -1;
  return static_cast<unsigned char>(out->out[0]);
}

TEST_F(EditingAids, ProxiesAreMadeWithTheirBlursAndReusedWhileTheyMatch) {
  // Two pictures a second: each proxy decodes, scales and encodes every one of them, and the
  // checks below look at single moments half a second or more from the box's times.
  add_media(kClip, "clip.mp4", "mp4",
            {"-f", "lavfi", "-i", "color=c=white:size=1920x1080:rate=2", "-f", "lavfi", "-i", "sine=d=5", "-t", "5",
             "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
  start();
  const auto proxy = project() / "proxies" / fmt::format("{}-p720.mp4", kClip);
  Json args = {{"mediaId", kClip}, {"quality", "p720"}, {"onProgress", "__CHANNEL__:4"}};
  auto answer = call("video_proxy", args);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(json::write(answer["value"]), fmt::format(R"({{"url":"cvmedia://{}/{}/p720"}})", kProject, kClip));
  auto events = progress_on(4);
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_GT(events[i]["fraction"].get<double>(), events[i - 1]["fraction"].get<double>());
  EXPECT_EQ(json::write(events.back()), R"({"fraction":1.0,"stage":"proxy"})");
  auto facts = video::parse_probe(*video::ffprobe_json("/usr/bin/ffprobe", proxy));
  EXPECT_EQ(facts.width, 1280u);
  EXPECT_EQ(facts.height, 720u);
  EXPECT_TRUE(facts.has_audio);
  EXPECT_FALSE(stdfs::exists(project() / "proxies" / fmt::format("{}-p720.mp4.part", kClip)));

  // A black box from 1.5 s to 4 s over x 0.1..0.4, y 0.2..0.45.
  args["blurs"] = Json::array({{{"from", 1500}, {"to", 4000}, {"box", {{"x", 0.1}, {"y", 0.2}, {"w", 0.3}, {"h", 0.25}}},
                                {"fill", "solid"}}});
  args["onProgress"] = "__CHANNEL__:5";
  answer = call("video_proxy", args);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const auto side = project() / "proxies" / fmt::format("{}-p720.mp4.blurs", kClip);
  EXPECT_EQ(pellakin::testing::read_file(side), "1500-4000:0.10000,0.20000,0.30000,0.25000:solid");
  EXPECT_LT(grey_at(proxy, 2, 320, 230), 40);    // inside the box
  EXPECT_GT(grey_at(proxy, 2, 700, 230), 215);   // beside it
  EXPECT_GT(grey_at(proxy, 0.5, 320, 230), 215);  // before its time

  const auto made = runs();
  args["onProgress"] = "__CHANNEL__:6";
  answer = call("video_proxy", args);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(runs(), made);
  ASSERT_EQ(progress_on(6).size(), 1u);
  EXPECT_EQ(json::write(progress_on(6)[0]), R"({"fraction":1.0,"stage":"proxy"})");

  // Without blurs the blurred proxy will not do: made again, its side file gone.
  args.erase("blurs");
  answer = call("video_proxy", args);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(runs(), made + 1);
  EXPECT_FALSE(stdfs::exists(side));
  EXPECT_GT(grey_at(proxy, 2, 320, 230), 215);

  Json bad = args;
  bad["quality"] = "P720";
  EXPECT_EQ(error_of(call("video_proxy", bad)), "invalid quality");
  bad = args;
  bad["blurs"] = Json::array();
  for (int i = 0; i < 201; ++i) bad["blurs"].push_back({{"from", 0}, {"to", 1}, {"box", {0, 0, 1, 1}}});
  EXPECT_EQ(error_of(call("video_proxy", bad)), "too many blurs");
  bad["blurs"] = Json::array({{{"from", 7}, {"to", 7}, {"box", {0, 0, 1, 1}}}});
  EXPECT_EQ(error_of(call("video_proxy", bad)), "invalid blur");
  bad["blurs"] = Json::array({{{"from", 7}, {"to", 8}}});
  EXPECT_EQ(error_of(call("video_proxy", bad)), "invalid args `blurs` for command `video_proxy`: missing field `box`");
  EXPECT_EQ(runs(), made + 1);
}

TEST_F(EditingAids, ThumbnailsComeOnceAndSoundLevelsEveryTime) {
  add_media(kClip, "tone.mkv", "mkv",
            {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi", "-i", "aevalsrc=0.5:s=8000", "-t", "2",
             "-c:v", "mpeg4", "-c:a", "pcm_s16le"});
  add_media(kSilent, "silent.mp4", "mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "1"});
  start();
  auto answer = call("video_thumbs", {{"mediaId", kClip}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const auto& reply = answer["value"];
  EXPECT_EQ(reply["peaks"], Json(std::vector<double>(100, 0.5)));
  EXPECT_EQ(reply["peaksPerSecond"], 50);
  EXPECT_EQ(reply["strip"], fmt::format("cvmedia://{}/{}/thumbs", kProject, kClip));
  const auto strip = project() / "thumbs" / fmt::format("{}.jpg", kClip);
  EXPECT_EQ(video::parse_probe(*video::ffprobe_json("/usr/bin/ffprobe", strip)).height, 90u);
  const auto made = runs();
  answer = call("video_thumbs", {{"mediaId", kClip}});
  EXPECT_EQ(answer["value"]["peaks"].size(), 100u);
  EXPECT_EQ(runs(), made + 1);  // the sound only

  answer = call("video_thumbs", {{"mediaId", kSilent}});
  EXPECT_EQ(json::write(answer["value"]["peaks"]), "[]") << answer.dump();
}

TEST_F(EditingAids, AFrozenStretchIsFoundWithItsTimes) {
  add_media(kClip, "frozen.mp4", "mp4",
            {"-filter_complex",
             "testsrc=size=320x240:rate=25:duration=2,tpad=stop_mode=clone:stop_duration=3[a];"
             "testsrc=size=320x240:rate=25:duration=2[b];[a][b]concat=n=2:v=1:a=0",
             "-c:v", "libx264", "-preset", "ultrafast"});
  start();
  auto answer = call("video_still", {{"mediaId", kClip}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const auto& reply = answer["value"];
  EXPECT_EQ(reply["durationMs"], 7000);
  ASSERT_EQ(reply["still"].size(), 1u) << reply.dump();
  EXPECT_NEAR(reply["still"][0][0].get<double>(), 2000, 250);
  EXPECT_NEAR(reply["still"][0][1].get<double>(), 5000, 250);
}

TEST_F(EditingAids, FacesComePictureByPictureAndWaitForOtherHeavyJobs) {
  const auto plain = home.path() / "plain.mp4";
  // Small: the detector is scripted, only the turned size and the picture times matter.
  ASSERT_TRUE(testing::make_media(plain, {"-f", "lavfi", "-i", "testsrc=size=320x180:rate=10", "-t", "4", "-c:v",
                                          "libx264", "-preset", "ultrafast"}));
  add_media(kClip, "turned.mp4", "mp4", {"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"});
  add_media(kSound, "voice.wav", "wav", {"-f", "lavfi", "-i", "sine=d=1"});
  const auto script = home.write("faces.json", R"({"frames":[[[0.123456,0.5,0.2,0.25]]],"delayMs":60})");
  start({"--script-faces", script.string()});
  EXPECT_EQ(error_of(call("video_faces", {{"mediaId", kClip}, {"everyMs", 99}})), "everyMs must be between 100 and 2000");
  EXPECT_EQ(error_of(call("video_faces", {{"mediaId", "A"}, {"everyMs", 99}})), "invalid id");
  EXPECT_EQ(error_of(call("video_faces", {{"mediaId", kClip}, {"everyMs", 150.0}})),
            "invalid args `everyMs` for command `video_faces`: invalid type: floating point `150.0`, expected u32");
  EXPECT_EQ(error_of(call("video_faces", {{"mediaId", kSound}})), "this file has no picture");
  EXPECT_EQ(runs(), 0u);

  // A proxy asked for while the faces are looked at starts only after them.
  const auto ask = [&](const char* command, Json args) {
    args["projectId"] = kProject;
    ASSERT_TRUE(app->send({{"op", "invoke"}, {"window", "main"}, {"url", kEditor}, {"command", command}, {"args", args}}));
  };
  ask("video_faces", {{"mediaId", kClip}, {"everyMs", 100}});
  for (int i = 0; i < 1500 && runs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(runs(), 1u);
  ask("video_proxy", {{"mediaId", kClip}, {"quality", "p720"}, {"onProgress", "__CHANNEL__:1"}});
  const Json faces = app->next_answer();
  const Json proxy = app->next_answer();
  ASSERT_EQ(faces["ok"], true) << faces.dump();
  ASSERT_EQ(proxy["ok"], true) << proxy.dump();
  const auto& scan = faces["value"];
  EXPECT_EQ(scan["everyMs"], 100);
  EXPECT_EQ(scan["width"], 180);
  EXPECT_EQ(scan["height"], 320);
  ASSERT_GE(scan["frames"].size(), 30u);
  EXPECT_EQ(scan["frames"][3]["at"], 300);
  EXPECT_EQ(json::write(scan["frames"][3]["faces"]), R"([{"x":0.1235,"y":0.25,"w":0.2,"h":0.25}])");
  const auto logged = testing::logged_runs(tools());
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].args.find("image2pipe"), std::string::npos);
  EXPECT_NE(logged[1].args.find("libx264"), std::string::npos);
  EXPECT_GT(logged[0].ended_ns, 0);
  EXPECT_GE(logged[1].started_ns, logged[0].ended_ns);
}

TEST_F(EditingAids, OnScreenTextIsReadWithItsWords) {
  add_media(kClip, "screen.mp4", "mp4",
            {"-f", "lavfi", "-i", "color=c=white:size=640x360:rate=10", "-t", "3", "-vf",
             "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='Hello OCR':fontsize=48:"
             "fontcolor=black:x=120:y=150",
             "-c:v", "libx264", "-preset", "ultrafast"});
  add_media(kSound, "voice.wav", "wav", {"-f", "lavfi", "-i", "sine=d=1"});
  start();
  auto answer = call("video_ocr_scan", {{"mediaId", kClip}, {"everyMs", 500}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const auto& reply = answer["value"];
  EXPECT_EQ(reply["everyMs"], 500);
  ASSERT_EQ(reply["frames"].size(), 6u) << reply.dump();
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& frame = reply["frames"][i];
    EXPECT_EQ(frame["t"], 500 * i);
    ASSERT_EQ(frame["lines"].size(), 1u) << frame.dump();
    EXPECT_EQ(frame["lines"][0]["text"], "Hello OCR");
    std::vector<std::pair<int, int>> words;
    for (const auto& w : frame["lines"][0]["words"]) words.emplace_back(w["start"], w["end"]);
    EXPECT_EQ(words, (std::vector<std::pair<int, int>>{{0, 5}, {6, 9}}));
  }
  const auto& box = reply["frames"][0]["lines"][0]["box"];
  EXPECT_NEAR(box["x"].get<double>(), 120.0 / 640, 0.03);
  EXPECT_NEAR(box["y"].get<double>(), 160.0 / 360, 0.05);
  EXPECT_EQ(reply["reused"], 5);
  EXPECT_FALSE(stdfs::exists(project() / fmt::format("ocr-{}", kClip)));
  EXPECT_EQ(error_of(call("video_ocr_scan", {{"mediaId", kClip}, {"everyMs", 500}, {"skip", {{1000, 1000}}}})),
            "invalid skip spans");
  EXPECT_EQ(error_of(call("video_ocr_scan", {{"mediaId", kClip}})),
            "invalid args `everyMs` for command `video_ocr_scan`: command video_ocr_scan missing required key everyMs");
  EXPECT_EQ(error_of(call("video_ocr_scan", {{"mediaId", kSound}, {"everyMs", 500}})), "Reading frames failed.");
}

TEST_F(EditingAids, ACleanVoiceCopyJoinsTheProject) {
  add_media(kClip, "Interview.mov", "mov",
            {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi", "-i", "sine=f=300:d=2", "-t", "2",
             "-c:v", "mpeg4", "-c:a", "aac"});
  add_media(kSilent, "silent.mp4", "mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t", "1"});
  start();
  auto answer = call("video_clean_audio", {{"mediaId", kClip}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const auto& info = answer["value"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mediaId", "name", "sha256", "sizeBytes", "durationSeconds", "hasAudio", "fps",
                                            "width", "height", "probe", "url"}));
  EXPECT_EQ(info["name"], "Interview (clean voice).m4a");
  EXPECT_EQ(info["hasAudio"], true);
  EXPECT_NE(info["mediaId"], kClip);
  auto media = video::read_manifest(store(), kProject);
  ASSERT_EQ(media->size(), 3u);
  EXPECT_EQ(media->at(kClip).name, "Interview.mov");
  EXPECT_TRUE(stdfs::exists(project() / "media" / (info["mediaId"].get<std::string>() + ".m4a")));

  EXPECT_EQ(error_of(call("video_clean_audio", {{"mediaId", kSilent}})), "this part has no sound");
  EXPECT_EQ(error_of(call("video_clean_audio", {{"mediaId", kSound}})), "This file is not on this computer");
  app.reset();

  // An ffmpeg that fails with 1,000 bytes of messages: their last 400, and nothing left behind.
  const auto failing = home.path() / "failing";
  stdfs::create_directories(failing);
  std::ofstream(failing / "ffmpeg") << "#!/bin/sh\nfor last; do :; done\necho partial > \"$last\"\n"
                                       "head -c 999 /dev/zero | tr '\\0' e >&2\nprintf z >&2\nexit 1\n";
  ::chmod((failing / "ffmpeg").c_str(), 0755);
  stdfs::create_symlink("/usr/bin/ffprobe", failing / "ffprobe");
  app.emplace(home.path(), std::vector<std::string>{"--hidden", "--tool-folders", failing.string()},
              std::vector<std::pair<std::string, std::string>>{{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"}});
  EXPECT_EQ(error_of(call("video_clean_audio", {{"mediaId", kClip}})),
            "ffmpeg could not clean the sound: " + std::string(399, 'e') + "z");
  for (const auto& entry : stdfs::directory_iterator(project() / "media"))
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
  EXPECT_EQ(video::read_manifest(store(), kProject)->size(), 3u);
}

}  // namespace
}  // namespace pellakin::desktop::editing_test
