// video_render_local and video_render_status through the scripted program, called by the remote
// app's video page: real node running our renderer (or the scripted test renderer), real ffmpeg
// and ffprobe, and a service on 127.0.0.1 serving a sound under /sfx/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

namespace sfs = std::filesystem;
using pellakin::testing::TempDir;
using testing::FakeRequest;
using testing::FakeService;
using testing::ScriptedApp;

const sfs::path kTestRenderer = desktop::testing::source_path(__FILE__).parent_path() / "../../tests/fakes/fake_renderer.js";
const char* kRenderEditor = "https://app.corvessa.com/dashboard/talk/video/x";
constexpr const char* kRenderProject = "3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b";
constexpr const char* kRenderMedia = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

process::Output run_tool(std::vector<std::string> argv) {
  process::Command c(argv[0]);
  c.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto out = process::run(c);
  EXPECT_TRUE(out && out->status.success()) << argv[0] << (out ? out->err : out.error());
  return out ? *out : process::Output{};
}

// Processes whose command line names `needle`.
std::vector<pid_t> processes_naming(const std::string& needle) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : sfs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = fs::read_file(entry.path() / "cmdline");
    if (cmdline && cmdline->find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// A home with a project holding one 2 s red clip (a referenced file), and a service that
// serves a short sound at /sfx/ding.wav.
class RenderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    clip = (home.path() / "clip.mp4").string();
    run_tool({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "color=c=red:s=320x240:r=30:d=2", "-pix_fmt", "yuv420p", clip});
    const auto wav = home.path() / "ding.wav";
    run_tool({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
              "sine=f=440:r=16000:d=1", wav.string()});
    ding = fs::read_file(wav).value();
    home.write(std::string("Videos/Corvessa/") + kRenderProject + "/manifest.json",
               nlohmann::json{{"media",
                               {{kRenderMedia,
                                 {{"name", "clip.mp4"},
                                  {"original", {{"kind", "reference"}, {"path", clip}}},
                                  {"sha256", "x"},
                                  {"sizeBytes", 1}}}}}}
                   .dump());
  }

  std::vector<std::pair<std::string, std::string>> env(const std::string& ready_ms = "120000") const {
    return {{"CORVESSA_SERVICE_URL", service.url() + "/"}, {"CORVESSA_RENDER_READY_MS", ready_ms}};
  }
  Json invoke(ScriptedApp& app, const std::string& command, Json args) {
    return app.request(
        {{"op", "invoke"}, {"window", "main"}, {"url", kRenderEditor}, {"command", command}, {"args", args}});
  }
  Json render_args(const std::string& title = "My talk: part 1!") const {
    return {{"projectId", kRenderProject},
            {"composition", R"({"clips":[{"asset":"clip.mp4","from":0,"to":2}],"sounds":[{"asset":"ding.wav","at":0.5}]})"},
            {"assets", {{{"name", "clip.mp4"}, {"mediaId", kRenderMedia}}, {{"name", "ding.wav"}, {"url", service.url() + "/sfx/ding.wav"}}}},
            {"width", 1280},
            {"height", 720},
            {"title", title},
            {"seconds", 2.0},
            {"onProgress", "__CHANNEL__:7"}};
  }
  sfs::path exports() const { return home.path() / "Videos/Corvessa" / kRenderProject / "exports"; }
  sfs::path script(const ScriptedApp& app) const { return app.data_dir() / "cv-render/src/index.js"; }
  // After the start-up install (the first answer comes after it), so it is not overwritten.
  void use_test_renderer(ScriptedApp& app, const Json& mode) {
    ASSERT_EQ(invoke(app, "video_render_status", Json::object())["value"], Json({{"available", true}}));
    auto text = fs::read_file(kTestRenderer);
    ASSERT_TRUE(text) << text.error();
    auto put = fs::write_file_atomic(script(app), *text, 0644);
    ASSERT_TRUE(put) << put.error();
    put = fs::write_file_atomic(app.data_dir() / "cv-render/mode.json", mode.dump());
    ASSERT_TRUE(put) << put.error();
  }
  std::vector<double> render_fractions(ScriptedApp& app) {
    std::vector<double> out;
    const Json answer = app.request({{"op", "events"}});
    for (const auto& e : answer["events"])
      if (e.contains("channel") && e["channel"] == 7 && e["payload"]["stage"] == "render")
        out.push_back(e["payload"]["fraction"].get<double>());
    return out;
  }
  void expect_nothing_left(const ScriptedApp& app) {
    EXPECT_FALSE(sfs::exists(app.data_dir() / "render.pid"));
    EXPECT_EQ(processes_naming(script(app).string()), std::vector<pid_t>{});
    std::error_code ec;
    for (const auto& f : sfs::directory_iterator(exports(), ec))
      EXPECT_FALSE(f.path().string().ends_with(".part")) << f.path();
  }

  TempDir home;
  std::string clip;
  std::string ding;
  FakeService service{[this](const FakeRequest& r) -> std::optional<std::string> {
    if (r.method == "GET" && r.target == "/sfx/ding.wav") return FakeService::answer(200, "audio/wav", ding);
    return FakeService::answer(404, "text/plain", "");
  }};
};

TEST_F(RenderE2E, ACompositionBecomesAnMp4InTheExportsAndNothingOfTheRendererStays) {
  ScriptedApp app(home.path(), {"--hidden"}, env());
  ASSERT_EQ(invoke(app, "video_render_status", Json::object())["value"], Json({{"available", true}}))
      << app.started_error();
  auto reply = invoke(app, "video_render_local", render_args());
  ASSERT_EQ(reply["ok"], true) << reply.dump() << fs::read_file(app.data_dir() / "render.log").value_or("");
  const auto& value = reply["value"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "name", "pieces", "piecesFilmed"}));
  const auto name = value["name"].get<std::string>();
  EXPECT_THAT(name, ::testing::MatchesRegex(R"(My-talk-part-1-[0-9]{8}-[0-9]{6}\.mp4)"));
  const auto video = exports() / name;
  ASSERT_TRUE(sfs::exists(video));
  EXPECT_EQ(value["bytes"], sfs::file_size(video));
  EXPECT_EQ(value["pieces"], 1);
  EXPECT_EQ(value["piecesFilmed"], 1);

  auto probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height", "-of", "json",
                         video.string()});
  auto streams = nlohmann::json::parse(probe.out)["streams"];
  ASSERT_EQ(streams.size(), 2u) << probe.out;
  EXPECT_EQ(streams[0]["width"], 1280);
  EXPECT_EQ(streams[0]["height"], 720);
  EXPECT_EQ(streams[1]["codec_type"], "audio");
  // One pixel from the middle of a frame: the clip's red.
  auto frame = run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-ss", "1", "-i", video.string(), "-frames:v", "1",
                         "-vf", "crop=2:2:640:360", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(frame.out.size(), 12u);
  EXPECT_GT(static_cast<unsigned char>(frame.out[0]), 200);
  EXPECT_LT(static_cast<unsigned char>(frame.out[1]), 60);
  EXPECT_LT(static_cast<unsigned char>(frame.out[2]), 60);

  const auto fractions = render_fractions(app);
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
  for (std::size_t i = 0; i + 1 < fractions.size(); ++i) EXPECT_LE(fractions[i], 0.99);
  expect_nothing_left(app);

  // The next render is accepted; without the script there is nothing to render with.
  sfs::remove(script(app));
  EXPECT_EQ(invoke(app, "video_render_status", Json::object())["value"], Json({{"available", false}}));
  EXPECT_EQ(invoke(app, "video_render_local", render_args())["error"], "render_missing");
}

// The bytes of every file below `folder`.
uintmax_t bytes_below(const sfs::path& folder) {
  uintmax_t total = 0;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(folder, ec); !ec && it != sfs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

std::vector<sfs::path> entries_of(const sfs::path& folder) {
  std::vector<sfs::path> out;
  std::error_code ec;
  for (const auto& entry : sfs::directory_iterator(folder, ec)) out.push_back(entry.path());
  return out;
}

TEST_F(RenderE2E, RendersDoneFailedAndKilledLeaveNoJobFolderAndTheDataFolderStaysWithinItsLimit) {
  const auto jobs = home.path() / ".local/share/app.corvessa.desktop/render-work/jobs";
  {
    ScriptedApp app(home.path(), {"--hidden"}, env());
    ASSERT_EQ(invoke(app, "video_render_status", Json::object())["value"], Json({{"available", true}}));
    auto done = invoke(app, "video_render_local", render_args());
    ASSERT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(entries_of(jobs), std::vector<sfs::path>{});
    // Accepted by the app, refused by the renderer once the job's folder is made.
    Json failing = render_args();
    failing["composition"] = R"({"clips":[{"asset":"other.mp4","from":0,"to":1}]})";
    auto failed = invoke(app, "video_render_local", failing);
    EXPECT_EQ(failed["ok"], false) << failed.dump();
    EXPECT_EQ(entries_of(jobs), std::vector<sfs::path>{});
    // A long video, and the program killed while it is made: the renderer goes on alone.
    Json long_one = render_args();
    nlohmann::json clips = nlohmann::json::array();
    for (int i = 0; i < 30; ++i) clips.push_back({{"asset", "clip.mp4"}, {"from", 0}, {"to", 2}});
    long_one["composition"] = nlohmann::json({{"clips", clips}}).dump();
    long_one["seconds"] = 60.0;
    ASSERT_TRUE(app.send({{"op", "invoke"}, {"window", "main"}, {"url", kRenderEditor}, {"command", "video_render_local"},
                          {"args", long_one}}));
    ASSERT_TRUE(pellakin::testing::eventually([&] {
      const auto now = entries_of(jobs);
      return now.size() == 1 && sfs::exists(now[0] / "asset-0");
    }, std::chrono::seconds(60)));
    ::kill(app.pid(), SIGKILL);
    EXPECT_EQ(app.wait().signal, SIGKILL);
  }
  // What an older renderer kept, 1400 MB in two entries (files without blocks), over the 1000 MB
  // the app allows: the older entry goes.
  const auto work = jobs.parent_path();
  for (const char* name : {"old-cache", "new-cache"}) {
    sfs::create_directories(work / name);
    std::ofstream(work / name / "pieces");
    sfs::resize_file(work / name / "pieces", 700u << 20);
  }
  sfs::last_write_time(work / "old-cache", sfs::last_write_time(work / "new-cache") - std::chrono::hours(1));
  ScriptedApp app(home.path(), {"--hidden"}, env());
  auto done = invoke(app, "video_render_local", render_args());
  ASSERT_EQ(done["ok"], true) << done.dump() << "\n" << fs::read_file(app.data_dir() / "render.log").value_or("");
  EXPECT_EQ(entries_of(jobs), std::vector<sfs::path>{});
  expect_nothing_left(app);
  EXPECT_FALSE(sfs::exists(work / "old-cache"));
  EXPECT_TRUE(sfs::exists(work / "new-cache"));
  EXPECT_LE(bytes_below(work), 1000u * 1024 * 1024);
}

TEST_F(RenderE2E, RefusalsComeBeforeAnyRender) {
  ScriptedApp app(home.path(), {"--hidden"}, env());
  auto with = [&](auto change) {
    Json args = render_args();
    change(args);
    return invoke(app, "video_render_local", args)["error"];
  };
  EXPECT_EQ(with([](Json& a) { a["width"] = 15; }), "invalid size");
  EXPECT_EQ(with([](Json& a) { a["height"] = 3841; }), "invalid size");
  EXPECT_EQ(with([](Json& a) { a["composition"] = ""; }), "invalid composition");
  EXPECT_EQ(with([](Json& a) { a["pieces"] = Json::array(); }), "invalid pieces");
  EXPECT_EQ(with([](Json& a) {
              a["assets"] = Json::array();
              for (int i = 0; i < 65; ++i) a["assets"].push_back({{"name", "a" + std::to_string(i)}, {"url", "x"}});
            }),
            "too many files");
  EXPECT_EQ(with([](Json& a) { a["assets"][0]["name"] = ".hidden"; }), "invalid file");
  EXPECT_EQ(with([](Json& a) { a["assets"][0]["url"] = "http://127.0.0.1:1/sfx/x.wav"; }), "invalid file");
  const std::string base = service.url();
  for (const std::string& bad : {base + "/sfx/ding.wav?x=1", base + "/sfx/ding.wav?", base + "/sfx/../ding.wav",
                                base + "/sfx/%2E%2E/ding.wav", base + "/sfx/%2e%2e/ding.wav", base + "/sfx\\ding.wav",
                                base + "/other/ding.wav", "http://127.0.0.2:" + std::to_string(service.port()) + "/sfx/ding.wav",
                                "https://127.0.0.1:" + std::to_string(service.port()) + "/sfx/ding.wav", std::string("not a url")})
    EXPECT_EQ(with([&](Json& a) { a["assets"][1]["url"] = bad; }), "invalid file") << bad;
  EXPECT_EQ(with([](Json& a) { a["assets"][1].erase("url"); }), "invalid file");
  EXPECT_EQ(with([](Json& a) { a["assets"][0].erase("name"); }),
            "invalid args `assets` for command `video_render_local`: missing field `name`");

  sfs::rename(clip, clip + ".moved");
  EXPECT_EQ(invoke(app, "video_render_local", render_args())["error"], "media_not_here");
  sfs::rename(clip + ".moved", clip);
  // None of these started a renderer or made a file.
  EXPECT_FALSE(sfs::exists(app.data_dir() / "render.log"));
  EXPECT_FALSE(sfs::exists(exports()));
}

TEST_F(RenderE2E, ARendererThatFailsIsStoppedAndLeavesNoVideo) {
  ScriptedApp app(home.path(), {"--hidden"}, env("1500"));
  struct Case {
    const char* mode;
    std::string error;
  };
  const std::vector<Case> cases{
      {"never_healthy", "the renderer did not start (see render.log)"},
      {"exit_at_start", "the renderer did not start (see render.log)"},
      {"fail_without_error", "the render failed ()"},
  };
  for (const auto& c : cases) {
    use_test_renderer(app, {{"mode", c.mode}});
    EXPECT_EQ(invoke(app, "video_render_local", render_args())["error"], c.error) << c.mode;
    expect_nothing_left(app);
  }
  use_test_renderer(app, {{"mode", "result_500"}});
  auto failed = invoke(app, "video_render_local", render_args());
  EXPECT_EQ(failed["ok"], false) << failed.dump();
  expect_nothing_left(app);
  std::error_code ec;
  EXPECT_TRUE(sfs::is_empty(exports(), ec) || !sfs::exists(exports()));
}

// A quit while the result comes in: the renderer ends with the program and its part file goes;
// one a killed program left behind goes at the next render.
TEST_F(RenderE2E, AQuitDuringTheResultsFetchLeavesNoPartFileAndNoRenderer) {
  sfs::path data_dir;
  std::string renderer;
  {
    ScriptedApp app(home.path(), {"--hidden"}, env());
    use_test_renderer(app, {{"mode", "result_stalls"}});
    data_dir = app.data_dir();
    renderer = script(app).string();
    ASSERT_TRUE(app.send({{"op", "invoke"}, {"window", "main"}, {"url", kRenderEditor}, {"command", "video_render_local"},
                          {"args", render_args()}}));
    auto part_with_bytes = [&] {
      std::error_code ec;
      for (const auto& f : sfs::directory_iterator(exports(), ec))
        if (f.path().string().ends_with(".mp4.part") && sfs::file_size(f.path(), ec) == (1u << 20)) return true;
      return false;
    };
    ASSERT_TRUE(pellakin::testing::eventually(part_with_bytes, std::chrono::seconds(60)));
    EXPECT_TRUE(app.quit().success());
  }
  EXPECT_FALSE(sfs::exists(data_dir / "render.pid"));
  EXPECT_EQ(processes_naming(renderer), std::vector<pid_t>{});
  EXPECT_EQ(entries_of(exports()), std::vector<sfs::path>{});

  const auto left = exports() / "Old-20240101-000000.mp4.part";
  fs::write_file_atomic(left, "half a video").value();
  ScriptedApp app(home.path(), {"--hidden"}, env());
  use_test_renderer(app, {{"mode", "done"}});
  auto reply = invoke(app, "video_render_local", render_args());
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_FALSE(sfs::exists(left));
  expect_nothing_left(app);
}

TEST_F(RenderE2E, TheTestRendererSeesTheJobTheEnvironmentAndCappedProgress) {
  ScriptedApp app(home.path(), {"--hidden"}, env());
  use_test_renderer(app, {{"mode", "done"}, {"progress", {1.5, "x", 0.25}}});
  // A stale render.pid naming an unrelated process in its own group: it is not signalled.
  process::Command sleeper("sleep");
  sleeper.arg("300");
  auto unrelated = sleeper.spawn().value();
  fs::write_file_atomic(app.data_dir() / "render.pid", std::to_string(unrelated.pid())).value();

  Json args = render_args();
  args["pieces"] = {{"a", 1}};
  args["seconds"] = 100.0;
  auto reply = invoke(app, "video_render_local", args);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // The result had pieces but no piecesMade: both are null.
  EXPECT_EQ(reply["value"]["pieces"], nullptr);
  EXPECT_EQ(reply["value"]["piecesFilmed"], nullptr);
  EXPECT_EQ(reply["value"]["bytes"], std::string("not really a video").size());
  EXPECT_EQ(render_fractions(app), (std::vector<double>{0.99, 0.0, 0.25, 1.0}));
  EXPECT_EQ(::kill(unrelated.pid(), 0), 0) << "the unrelated process was signalled";
  expect_nothing_left(app);

  const auto dir = app.data_dir() / "cv-render";
  auto renderer_env = nlohmann::json::parse(fs::read_file(dir / "env.json").value());
  EXPECT_EQ(renderer_env["JOB_TIMEOUT_SECONDS"], "1500");
  EXPECT_EQ(renderer_env["ALLOW_LOCAL_ASSETS"], "1");
  EXPECT_EQ(renderer_env["CV_RENDER_NO_TELEMETRY"], "1");
  EXPECT_EQ(renderer_env["DATA_DIR"], (app.data_dir() / "render-work").string());
  EXPECT_FALSE(renderer_env.contains("CORVESSA_SERVICE_URL"));
  const auto token = renderer_env["RENDER_TOKEN"].get<std::string>();
  EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // Pieces went first and were refused, then the job itself, without them.
  auto pieces = nlohmann::json::parse(fs::read_file(dir / "pieces.json").value());
  auto job = nlohmann::json::parse(fs::read_file(dir / "job.json").value());
  EXPECT_EQ(pieces["pieces"], nlohmann::json({{"a", 1}}));
  EXPECT_FALSE(job.contains("pieces"));
  EXPECT_EQ(job["kind"], "video");
  EXPECT_EQ(job["output"], nlohmann::json({{"width", 1280}, {"height", 720}, {"fps", 30}, {"format", "mp4"}}));
  EXPECT_EQ(job["assets"][1], nlohmann::json({{"name", "ding.wav"}, {"url", service.url() + "/sfx/ding.wav"}}));
  const std::string local = job["assets"][0]["url"];
  EXPECT_THAT(local, ::testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/[0-9a-f]{64}/clip\.mp4)"));
  EXPECT_EQ(local.find(token), std::string::npos) << "the file server has a token of its own";
  // Every request but the health check carried the bearer.
  const auto requests = fs::read_file(dir / "requests.log").value();
  EXPECT_NE(requests.find("GET /health -\n"), std::string::npos);
  EXPECT_NE(requests.find("POST /jobs Bearer " + token + "\n"), std::string::npos);
  EXPECT_NE(requests.find("GET /jobs/job-1/result Bearer " + token + "\n"), std::string::npos);
  ::kill(unrelated.pid(), SIGKILL);
}

}  // namespace
}  // namespace pellakin::desktop
