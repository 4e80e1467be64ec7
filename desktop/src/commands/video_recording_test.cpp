// Recording a screen tutorial through the scripted program under a virtual display with openbox,
// a private sound server and Debian's ffmpeg: start, pause and resume from the shortcut, the
// tray and the commands, parts for the backup, stop, and one MP4 in the project.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/core/hex.hpp"
#include "base/json/json.hpp"
#include "base/process/proc_info.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/utf8.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/fake_backup_service.hpp"
#include "desktop/testing/failing_disk.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/private_pulse.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/secret_service.hpp"
#include "desktop/testing/small_file_system.hpp"
#include "desktop/testing/x_key_grab.hpp"

namespace pellakin::desktop {
namespace {
namespace tutorial_recording {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using pellakin::testing::TempDir;
using testing::ScriptedApp;
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The bound on waits for what a part's child does (start, finish, the join): on a loaded machine
// an encoder's start or its backlog takes many seconds, and a part switch holds the recording's
// clock until both ends of it are done. It only keeps a fault from hanging the test.
constexpr auto kPartWait = std::chrono::seconds(90);

constexpr const char* kEditor = "https://app.corvessa.com/dashboard/talk/video/x";
constexpr const char* kProject = "3e9c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6c";

Json call(ScriptedApp& app, const char* command, Json args = Json::object()) {
  return app.request({{"op", "invoke"}, {"window", "main"}, {"url", kEditor}, {"command", command}, {"args", args}});
}
using testing::error_of;
Json status(ScriptedApp& app) { return call(app, "video_capture_status")["value"]; }

Json start_args(uint32_t display, bool sound, bool camera) {
  return {{"projectId", kProject}, {"source", {{"kind", "display"}, {"id", display}}}, {"mic", sound},
          {"system", sound},       {"camera", camera},                                  {"hevc", false}};
}

uint32_t display_of(ScriptedApp& app) {
  const Json sources = call(app, "video_capture_sources");
  if (sources["ok"] != true || sources["value"]["displays"].empty()) return 0;
  return sources["value"]["displays"][0]["id"].get<uint32_t>();
}

// Starts a recording of the first display, without sound, and waits for `ms` of it; false when
// it did not start.
bool record_for(ScriptedApp& app, int64_t ms, bool camera) {
  const uint32_t display = display_of(app);
  if (display == 0) return false;
  app.request({{"op", "dialogs"}, {"answer", "Start recording"}});
  if (call(app, "video_capture_start", start_args(display, false, camera))["value"]["state"] != "recording") return false;
  return pellakin::testing::eventually([&] { return status(app)["elapsedMs"].get<int64_t>() >= ms; }, kPartWait);
}

Json wait_for_state(ScriptedApp& app, const std::string& state) {
  Json last;
  (void)pellakin::testing::eventually([&] {
    last = status(app);
    return last["state"] == state;
  }, kPartWait);
  return last;
}

Json probe(const sfs::path& file) {
  process::Command c("ffprobe");
  c.args({"-v", "error", "-print_format", "json", "-show_format", "-show_streams", file.string()});
  auto out = process::run(c);
  auto parsed = out ? json::parse(out->out) : Result<Json>(std::unexpected(std::string("no ffprobe")));
  return parsed ? *parsed : Json::object();
}

std::string sha256_of(const sfs::path& file) {
  process::Command c("sha256sum");
  c.arg(file.string());
  auto out = process::run(c);
  return out ? out->out.substr(0, 64) : "";
}

std::vector<std::string> menu_texts(ScriptedApp& app) {
  std::vector<std::string> out;
  const Json answer = app.request({{"op", "menu-rows"}});
  for (const auto& r : answer["rows"]) out.push_back(r["text"]);
  return out;
}

bool holds(const std::vector<std::string>& v, const std::string& s) { return std::ranges::find(v, s) != v.end(); }

std::vector<std::string> shortcuts_of(ScriptedApp& app) {
  std::vector<std::string> out;
  const Json answer = app.request({{"op", "state"}});
  for (const auto& s : answer["shortcuts"]) out.push_back(s);
  return out;
}

// Small: every recorded frame is grabbed, piped and encoded whole, and nothing here looks at
// more of the picture than that a recording of it is made.
constexpr const char* kScreen = "640x480x24";

struct RecordingDesk {
  TempDir home;
  testing::DesktopSession session{home.path() / "x", kScreen};
  testing::PrivatePulse pulse{home.path()};
  sfs::path projects = home.path() / "Videos/Corvessa";
  bool ok() const { return session.error().empty() && !session.display().empty() && pulse.ok(); }
  EnvList env(EnvList more = {}) const {
    EnvList out = {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"},
                   {"DISPLAY", session.display()},
                   {"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}};
    for (const auto& kv : pulse.env())
      if (kv.first != "HOME") out.push_back(kv);
    for (auto& kv : more) out.push_back(std::move(kv));
    return out;
  }
};

TEST(CaptureRecording, RecordPauseResumeStopGivesOneMp4InTheProject) {
  RecordingDesk d;
  if (!d.ok()) GTEST_SKIP() << "no desktop session or sound server: " << d.session.error();
  ScriptedApp app(d.home.path(), {"--hidden", "--script-shortcuts", "on"},
                  d.env({{"CORVESSA_CAMERA_INPUT", "lavfi:testsrc2=size=320x180:rate=30"}}));
  ASSERT_EQ(app.started_error(), "");
  const uint32_t display = display_of(app);
  ASSERT_NE(display, 0u);
  app.request({{"op", "dialogs"}, {"answer", "Start recording"}});

  // Frames can come only from the time between the start's call and the finished file, less the
  // pause (its stream had ended before the state said paused, the next one starts after the
  // resume's call): bounds that no load can break, and that a recorded pause overruns.
  const auto t_start = std::chrono::steady_clock::now();
  const Json started = call(app, "video_capture_start", start_args(display, true, true));
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["value"]["state"], "recording");
  // No service here: the new record waits (or retries) with nothing to send yet.
  EXPECT_EQ(started["value"]["backup"]["totalBytes"], 0) << started.dump();
  EXPECT_TRUE(started["value"]["backup"]["state"] == "waiting" || started["value"]["backup"]["state"] == "retrying");
  EXPECT_TRUE(holds(shortcuts_of(app), "ctrl+alt+r"));
  EXPECT_TRUE(holds(shortcuts_of(app), "ctrl+alt+p"));

  std::this_thread::sleep_for(2s);
  ASSERT_EQ(app.request({{"op", "shortcut"}, {"accelerator", "ctrl+alt+p"}})["ok"], true);
  const Json paused = wait_for_state(app, "paused");
  ASSERT_EQ(paused["state"], "paused");
  const auto t_paused = std::chrono::steady_clock::now();
  EXPECT_TRUE(pellakin::testing::eventually([&] { return holds(menu_texts(app), "Resume recording"); }));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(status(app)["elapsedMs"], paused["elapsedMs"]);
  const auto pause_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t_paused).count();
  const Json resumed = call(app, "video_capture_stop", {{"action", "resume"}});
  const auto t_resume = std::chrono::steady_clock::now();
  ASSERT_EQ(resumed["value"]["state"], "recording") << resumed.dump();
  std::this_thread::sleep_for(1500ms);
  d.session.output({"xdotool", "mousemove", "300", "300", "click", "1"});
  std::this_thread::sleep_for(300ms);
  const auto t_stop = std::chrono::steady_clock::now();
  const Json stopping = call(app, "video_capture_stop", {{"action", "stop"}});
  EXPECT_EQ(stopping["value"]["state"], "finishing") << stopping.dump();
  EXPECT_FALSE(holds(shortcuts_of(app), "ctrl+alt+r"));
  EXPECT_FALSE(holds(shortcuts_of(app), "ctrl+alt+p"));

  const Json done = wait_for_state(app, "done");
  ASSERT_EQ(done["state"], "done") << done.dump();
  const auto unpaused_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t_start).count() - pause_ms;
  const Json& result = done["result"];
  // Active time: at least what stood at the pause and the time after the resume answered.
  const auto expected = paused["elapsedMs"].get<int64_t>() +
                        std::chrono::duration_cast<std::chrono::milliseconds>(t_stop - t_resume).count();
  EXPECT_GE(result["durationMs"].get<int64_t>(), expected) << result.dump();
  EXPECT_LE(result["durationMs"].get<int64_t>(), unpaused_ms) << result.dump();
  EXPECT_EQ(result["eventsMissing"], false);
  EXPECT_TRUE(std::ranges::any_of(result["events"], [](const Json& e) { return e["k"] == "click"; })) << result.dump();

  const auto project = d.projects / kProject;
  const auto media = project / "media" / (result["media"]["mediaId"].get<std::string>() + ".mp4");
  const Json info = probe(media);
  ASSERT_TRUE(info.contains("streams")) << media;
  ASSERT_EQ(info["streams"].size(), 2u) << info.dump();
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
  // Each part also holds the frames written while its child opened the sound server, so the file
  // may run longer than the recorded time, never longer than the time outside the pause (a
  // frame's and the sound's rounding aside).
  const double file_seconds = std::stod(info["format"]["duration"].get<std::string>());
  EXPECT_GE(file_seconds, expected / 1000.0 - 0.5);
  EXPECT_LE(file_seconds, unpaused_ms / 1000.0 + 0.2);
  const std::string bytes = pellakin::testing::read_file(media);
  ASSERT_NE(bytes.find("moov"), std::string::npos);
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));  // ready to play while it loads

  const auto camera = project / "media" / (result["camera"]["mediaId"].get<std::string>() + ".mp4");
  const Json cam = probe(camera);
  ASSERT_TRUE(cam.contains("streams")) << result.dump();
  ASSERT_EQ(cam["streams"].size(), 1u);
  EXPECT_EQ(cam["streams"][0]["width"], 320);  // a test picture keeps its own size
  EXPECT_EQ(cam["streams"][0]["height"], 180);

  const auto read = json::parse(pellakin::testing::read_file(project / "manifest.json"));
  ASSERT_TRUE(read);
  const Json& manifest = (*read)["media"];
  ASSERT_EQ(manifest.size(), 2u) << read->dump();
  EXPECT_EQ(manifest[result["media"]["mediaId"].get<std::string>()]["sha256"], sha256_of(media));
  EXPECT_EQ(manifest[result["camera"]["mediaId"].get<std::string>()]["sha256"], sha256_of(camera));
  EXPECT_EQ(manifest[result["media"]["mediaId"].get<std::string>()]["name"], "Tutorial recording");
  EXPECT_FALSE(sfs::exists(project / "recording"));

  const auto queue = json::parse(pellakin::testing::read_file(d.projects / ".backup/queue.json"));
  ASSERT_TRUE(queue);
  ASSERT_EQ((*queue)["recs"].size(), 1u) << queue->dump();
  const Json& rec = (*queue)["recs"][0];
  EXPECT_EQ(rec["closed"], true);
  EXPECT_EQ(rec["sha256"], sha256_of(media));
  EXPECT_EQ(rec["durationMs"], result["durationMs"]);

  // The outcome stays for the tray and the capture window alike, then the capture is idle.
  EXPECT_EQ(status(app)["state"], "done");
  std::this_thread::sleep_for(5s);
  const Json after = status(app);
  EXPECT_EQ(after["state"], "idle") << after.dump();
  EXPECT_EQ(after["elapsedMs"], 0);
}

// A signed-in program whose service allows the backup and whose Drive takes every piece.
struct BackedUp {
  RecordingDesk d;
  testing::SecretServiceSession keyring{d.home.path() / "keyring"};
  testing::FakeBackupService service;
  bool ok() {
    if (!d.ok() || !keyring.error().empty()) return false;
    const auto session = hex_lower(R"({"token":"tok-rec","expires_at":"2999-01-01T00:00:00Z"})");
    return keyring
        .secret_tool({"store", "--label=x", "service", "app.corvessa.desktop.tokens", "account", "api-token"}, session)
        .status.success();
  }
  EnvList env() const {
    EnvList out = d.env({service.drive_prefix_env()});
    for (auto& [k, v] : out) {
      if (k == "CORVESSA_SERVICE_URL") v = service.url() + "/";
      if (k == "DBUS_SESSION_BUS_ADDRESS") v = keyring.bus_address();
    }
    return out;
  }
};

// What the stand-in service and Drive saw of a recording's backup.
struct BackupCalls {
  std::vector<Json> finishes;
  std::map<std::string, int> puts;  // upload path, PUTs with bytes
  int checks = 0;
};
BackupCalls backup_calls(testing::FakeBackupService& service) {
  BackupCalls out;
  for (const auto& r : service.requests()) {
    if (r.method == "PUT" && r.head.find("Content-Range: bytes */") == std::string::npos) ++out.puts[r.target];
    if (r.target != "/api/video/recording-backup") continue;
    auto body = json::parse(r.body);
    if (body && (*body)["action"] == "finish") out.finishes.push_back(*body);
    if (body && (*body)["action"] == "check") ++out.checks;
  }
  return out;
}

std::size_t backup_parts(const sfs::path& projects) {
  auto queue = json::parse(pellakin::testing::read_file(projects / ".backup/queue.json"));
  if (!queue || (*queue)["recs"].empty()) return 0;
  return (*queue)["recs"].back()["parts"].size();
}

std::size_t parts_in(const sfs::path& folder) {
  std::size_t n = 0;
  while (sfs::exists(folder / ("seg-" + std::to_string(n + 1) + ".mp4"))) ++n;
  return n;
}

TEST(CaptureRecording, PartsReachTheBackupWhileRecordingAndTheShortcutsDriveIt) {
  BackedUp b;
  if (!b.ok()) GTEST_SKIP() << "no desktop session, sound server or keyring: " << b.d.session.error() << b.keyring.error();
  // A part switch waits long for the part's child: on a loaded machine one that took the product's
  // three seconds would stop all later cuts, and the parts this test counts would not come.
  ScriptedApp app(b.d.home.path(),
                  {"--hidden", "--script-shortcuts", "on", "--recording-part-ms", "3000", "--recording-part-wait-ms", "30000"},
                  b.env());
  ASSERT_EQ(app.started_error(), "");
  const uint32_t display = display_of(app);
  ASSERT_NE(display, 0u);
  const auto folder = b.d.projects / kProject / "recording";
  app.request({{"op", "dialogs"}, {"answer", "Start recording"}});
  ASSERT_EQ(call(app, "video_capture_start", start_args(display, false, false))["value"]["state"], "recording");
  // Three-second parts while the backup takes them. The third starts after two parts' worth of
  // recording plus each part's start, longer than the usual wait on a busy machine.
  EXPECT_TRUE(pellakin::testing::eventually([&] { return sfs::exists(folder / "seg-3.mp4"); }, kPartWait));
  EXPECT_TRUE(pellakin::testing::eventually([&] { return backup_parts(b.d.projects) >= 2; }, kPartWait));
  // The pause shortcut twice gives the next part.
  const std::size_t before = parts_in(folder);
  ASSERT_EQ(app.request({{"op", "shortcut"}, {"accelerator", "ctrl+alt+p"}})["ok"], true);
  ASSERT_EQ(wait_for_state(app, "paused")["state"], "paused");
  ASSERT_EQ(app.request({{"op", "shortcut"}, {"accelerator", "ctrl+alt+p"}})["ok"], true);
  ASSERT_EQ(wait_for_state(app, "recording")["state"], "recording");
  EXPECT_TRUE(sfs::exists(folder / ("seg-" + std::to_string(before + 1) + ".mp4")));
  // The stop shortcut ends it and lets both keys go.
  ASSERT_EQ(app.request({{"op", "shortcut"}, {"accelerator", "ctrl+alt+r"}})["ok"], true);
  const Json done = wait_for_state(app, "done");
  ASSERT_EQ(done["state"], "done") << done.dump();
  EXPECT_TRUE(shortcuts_of(app).empty() || (!holds(shortcuts_of(app), "ctrl+alt+r") && !holds(shortcuts_of(app), "ctrl+alt+p")));
  // Every part in the record, or, once it is finished and gone from the queue, in its finish.
  const auto finishes = backup_calls(b.service).finishes;
  EXPECT_GE(finishes.empty() ? backup_parts(b.d.projects) : finishes.back()["parts"].size(), before + 1);

  // A second recording, stopped from the tray.
  app.request({{"op", "dialogs"}, {"answer", "Start recording"}});
  ASSERT_EQ(call(app, "video_capture_start", start_args(display, false, false))["value"]["state"], "recording");
  EXPECT_TRUE(pellakin::testing::eventually([&] { return holds(menu_texts(app), "Stop recording"); }));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(app.request({{"op", "menu"}, {"tray", true}, {"id", "rec-stop"}})["ok"], true);
  EXPECT_EQ(wait_for_state(app, "done")["state"], "done");
  EXPECT_FALSE(holds(menu_texts(app), "Stop recording"));
}

// The children of process `parent` named `name`, as /proc lists them.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : sfs::directory_iterator("/proc", ec)) {
    const std::string stat = pellakin::testing::read_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    // "pid (comm) state ppid …"
    if (stat.substr(open + 1, close - open - 1) != name) continue;
    if (std::stol(stat.substr(close + 4)) == parent) out.push_back(std::stoi(stat));
  }
  return out;
}

bool running(pid_t pid) {
  const std::string stat = pellakin::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(CaptureRecording, AKilledProgramTakesItsCameraAndPartWriterWithIt) {
  RecordingDesk d;
  if (!d.ok()) GTEST_SKIP() << "no desktop session or sound server: " << d.session.error();
  ScriptedApp app(d.home.path(), {"--hidden"}, d.env({{"CORVESSA_CAMERA_INPUT", "lavfi:testsrc2=size=320x180:rate=30"}}));
  ASSERT_EQ(app.started_error(), "");
  const uint32_t display = display_of(app);
  ASSERT_NE(display, 0u);
  app.request({{"op", "dialogs"}, {"answer", "Start recording"}});
  ASSERT_EQ(call(app, "video_capture_start", start_args(display, true, true))["value"]["state"], "recording");
  // The part writer and the camera.
  std::vector<pid_t> recorders;
  ASSERT_TRUE(pellakin::testing::eventually([&] { return (recorders = children_named(app.pid(), "ffmpeg")).size() == 2; }))
      << recorders.size();
  ::kill(app.pid(), SIGKILL);
  EXPECT_EQ(app.wait().signal, SIGKILL);
  for (const pid_t pid : recorders)
    EXPECT_TRUE(pellakin::testing::eventually([&] { return !running(pid); })) << "ffmpeg " << pid << " outlived the program";
}

Json queue_of(const sfs::path& projects) {
  auto queue = json::parse(pellakin::testing::read_file(projects / ".backup/queue.json"));
  return queue ? *queue : Json::object();
}

std::size_t uploaded_parts(const sfs::path& projects) {
  const Json queue = queue_of(projects);
  if (!queue.contains("recs") || queue["recs"].empty()) return 0;
  std::size_t n = 0;
  for (const auto& part : queue["recs"].back()["parts"]) n += part.contains("fileId");
  return n;
}

// The sha256 of the project's entry of that name.
std::string entry_hash(const sfs::path& project, const std::string& name) {
  auto manifest = json::parse(pellakin::testing::read_file(project / "manifest.json"));
  if (!manifest) return "";
  for (const auto& [id, entry] : (*manifest)["media"].items())
    if (entry["name"] == name) return entry["sha256"];
  return "";
}

// Three-second parts, each backed up while the next is made.
const std::vector<std::string> kBackedUpParts = {"--hidden", "--recording-part-ms", "3000", "--recording-part-wait-ms",
                                                 "30000"};
void start_screen_recording(ScriptedApp& app) {
  ASSERT_EQ(app.started_error(), "");
  const uint32_t display = display_of(app);
  ASSERT_NE(display, 0u);
  app.request({{"op", "dialogs"}, {"answer", "Start recording"}});
  ASSERT_EQ(call(app, "video_capture_start", start_args(display, false, false))["value"]["state"], "recording");
}

// A start that takes up the project's recording cut short and backs it up: the one finish the
// service ever saw, with the recording's hash and a length.
Json start_until_backed_up(BackedUp& b, const sfs::path& project) {
  ScriptedApp app(b.d.home.path(), {"--hidden"}, b.env());
  EXPECT_EQ(app.started_error(), "");
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    return !backup_calls(b.service).finishes.empty() && queue_of(b.d.projects) == Json{{"recs", Json::array()}};
  }, kPartWait)) << queue_of(b.d.projects).dump();
  EXPECT_TRUE(app.quit().success());
  const auto finishes = backup_calls(b.service).finishes;
  EXPECT_EQ(finishes.size(), 1u);
  if (finishes.empty()) return Json::object();
  EXPECT_EQ(finishes[0]["sha256"], entry_hash(project, "Tutorial recording (cut short)")) << finishes[0].dump();
  EXPECT_TRUE(finishes[0]["durationMs"].is_number()) << finishes[0].dump();
  return finishes[0];
}

// Killed after two parts reached the Drive: at the next start the recording's record stays open
// until the take-up has joined the recording, then it is finished once, with the hash, the length
// and every part, and the parts already uploaded are not sent again.
TEST(CaptureRecording, AKilledRecordingsBackupIsFinishedOnceWithItsHashAndAllItsParts) {
  BackedUp b;
  if (!b.ok()) GTEST_SKIP() << "no desktop session, sound server or keyring: " << b.d.session.error() << b.keyring.error();
  const auto project = b.d.projects / kProject;
  const auto folder = project / "recording";
  std::map<std::string, int> puts_before;
  std::size_t recorded_parts = 0;
  {
    ScriptedApp app(b.d.home.path(), kBackedUpParts, b.env());
    ASSERT_NO_FATAL_FAILURE(start_screen_recording(app));
    ASSERT_TRUE(pellakin::testing::eventually([&] { return uploaded_parts(b.d.projects) >= 2; }, kPartWait))
        << queue_of(b.d.projects).dump();
    const auto writers = children_named(app.pid(), "ffmpeg");
    ::kill(app.pid(), SIGKILL);
    EXPECT_EQ(app.wait().signal, SIGKILL);
    for (const pid_t writer : writers)
      ASSERT_TRUE(pellakin::testing::eventually([&] { return !running(writer); }, kPartWait));
    puts_before = backup_calls(b.service).puts;
    recorded_parts = parts_in(folder);
  }
  ASSERT_GE(recorded_parts, 3u);
  EXPECT_TRUE(backup_calls(b.service).finishes.empty());

  const Json finish = start_until_backed_up(b, project);
  const BackupCalls calls = backup_calls(b.service);
  ASSERT_EQ(finish["parts"].size(), recorded_parts) << finish.dump();
  for (std::size_t i = 0; i < recorded_parts; ++i) {
    EXPECT_EQ(finish["parts"][i]["index"], i + 1);
    EXPECT_TRUE(finish["parts"][i]["fileId"].is_string()) << finish.dump();
  }
  for (const char* uploaded : {"/upload/1", "/upload/2"}) {
    const int before = puts_before.contains(uploaded) ? puts_before.at(uploaded) : 0;
    EXPECT_GE(before, 1) << uploaded;
    EXPECT_EQ(calls.puts.contains(uploaded) ? calls.puts.at(uploaded) : 0, before) << uploaded << " sent again";
  }
}

// The disk fills while the service is up: the recording's record cannot be finished while its
// recording waits in the project's folder, however often the program starts; once there is room
// the take-up completes it and it is finished once.
TEST(CaptureRecording, ARecordingStoppedByAFullDiskIsFinishedOnceAcrossThreeStarts) {
  BackedUp b;
  if (!b.ok()) GTEST_SKIP() << "no desktop session, sound server or keyring: " << b.d.session.error() << b.keyring.error();
  testing::SmallFileSystem disk(b.d.projects, 96u << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  const auto project = b.d.projects / kProject;
  {
    ScriptedApp app(b.d.home.path(), kBackedUpParts, b.env());
    ASSERT_NO_FATAL_FAILURE(start_screen_recording(app));
    ASSERT_TRUE(pellakin::testing::eventually([&] { return uploaded_parts(b.d.projects) >= 1; }, kPartWait));
    disk.fill();
    EXPECT_EQ(wait_for_state(app, "failed")["state"], "failed");
    EXPECT_TRUE(app.quit().success());
  }
  // A start on the still full disk: the recording is kept for later, and so is its record.
  {
    const int checks = backup_calls(b.service).checks;
    ScriptedApp app(b.d.home.path(), {"--hidden"}, b.env());
    ASSERT_EQ(app.started_error(), "");
    EXPECT_TRUE(pellakin::testing::eventually([&] {
      const std::string log = pellakin::testing::read_file(app.log_dir() / "desktop.log");
      return log.find("a recording cut short is kept for later") != std::string::npos &&
             backup_calls(b.service).checks > checks;
    }, kPartWait)) << pellakin::testing::read_file(app.log_dir() / "desktop.log");
    EXPECT_TRUE(app.quit().success());
  }
  EXPECT_TRUE(backup_calls(b.service).finishes.empty());
  disk.make_room();
  EXPECT_FALSE(start_until_backed_up(b, project)["parts"].empty());
}

// The program killed while it records: the part writer, left alone, writes out its part, the
// camera's child dies with the program, and the next start makes both the project's recording and
// camera, cut short, and says so. A part that does not play is moved aside, never deleted, and
// named.
TEST(CaptureRecording, ARecordingCutShortByAKillBecomesTheProjectsRecordingAtTheNextStart) {
  RecordingDesk d;
  if (!d.ok()) GTEST_SKIP() << "no desktop session or sound server: " << d.session.error();
  const auto project = d.projects / kProject;
  {
    ScriptedApp app(d.home.path(), {"--hidden"}, d.env({{"CORVESSA_CAMERA_INPUT", "lavfi:testsrc2=size=320x180:rate=30"}}));
    ASSERT_EQ(app.started_error(), "");
    ASSERT_TRUE(record_for(app, 3000, true));
    // A few of the camera's fragments on the disk.
    ASSERT_TRUE(pellakin::testing::eventually([&] {
      std::error_code ec;
      return sfs::file_size(project / "recording/cam-1.mp4", ec) > (256u << 10) && !ec;
    }, kPartWait));
    const auto writers = children_named(app.pid(), "ffmpeg");
    ASSERT_EQ(writers.size(), 2u);
    ::kill(app.pid(), SIGKILL);
    EXPECT_EQ(app.wait().signal, SIGKILL);
    for (const pid_t writer : writers)
      ASSERT_TRUE(pellakin::testing::eventually([&] { return !running(writer); }, kPartWait));
  }
  ASSERT_TRUE(sfs::exists(project / "recording/seg-1.mp4"));
  // A second part that holds no video.
  {
    std::ofstream junk(project / "recording/seg-2.mp4", std::ios::binary);
    junk << std::string(4096, '\x17');
  }

  ScriptedApp app(d.home.path(), {"--hidden"}, d.env());
  ASSERT_EQ(app.started_error(), "");
  const auto kept = project / "recording-unreadable/seg-2.mp4";
  const Json expected = {{"title", "Recording recovered"},
                         {"body", "A tutorial recording that was cut short was added to its project as \"Tutorial "
                                  "recording (cut short)\". A part that could not be read was kept as " +
                                      kept.string() + "."}};
  Json notes;
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    notes = app.request({{"op", "notifications"}})["notifications"];
    return !notes.empty();
  }, kPartWait));
  EXPECT_EQ(notes, Json::array({expected}));
  EXPECT_FALSE(sfs::exists(project / "recording"));
  EXPECT_EQ(pellakin::testing::read_file(kept), std::string(4096, '\x17'));
  const Json manifest = json::parse(pellakin::testing::read_file(project / "manifest.json")).value();
  std::string media_id;  // the recording's
  for (const char* name : {"Tutorial camera (cut short)", "Tutorial recording (cut short)"}) {
    media_id.clear();
    for (const auto& [id, entry] : manifest["media"].items())
      if (entry["name"] == name) media_id = id;
    ASSERT_FALSE(media_id.empty()) << name << ": " << manifest.dump();
    const Json info = probe(project / "media" / (media_id + ".mp4"));
    ASSERT_TRUE(info.contains("format")) << name << ": " << info.dump();
    EXPECT_GE(std::stod(info["format"]["duration"].get<std::string>()), 1.0) << name;
    EXPECT_EQ(info["streams"][0]["codec_name"], "h264") << name;
  }

  // Parts that appear later are taken up by the next recording of the project, not deleted by it.
  sfs::create_directories(project / "recording");
  sfs::copy_file(project / "media" / (media_id + ".mp4"), project / "recording/seg-1.mp4");
  const uint32_t display = display_of(app);
  app.request({{"op", "dialogs"}, {"answer", "Start recording"}});
  ASSERT_EQ(call(app, "video_capture_start", start_args(display, false, false))["value"]["state"], "recording");
  const Json again = app.request({{"op", "notifications"}})["notifications"];
  ASSERT_EQ(again.size(), 2u) << again.dump();
  EXPECT_EQ(again[1]["body"],
            "A tutorial recording that was cut short was added to its project as \"Tutorial recording (cut short)\".");
  call(app, "video_capture_stop", {{"action", "stop"}});
  EXPECT_EQ(wait_for_state(app, "done")["state"], "done");
  const Json now = json::parse(pellakin::testing::read_file(project / "manifest.json")).value();
  std::size_t cut_short = 0;
  for (const auto& [id, entry] : now["media"].items()) cut_short += entry["name"] == "Tutorial recording (cut short)";
  EXPECT_EQ(cut_short, 2u);
}

// The disk of the projects runs low: the recording stops while the finish can still make its one
// file, and says why. Filled at once by something else: the part plays up to where the disk
// ended, the words say the disk is full, and the next start makes it the project's recording.
TEST(CaptureRecording, ADiskThatFillsKeepsWhatWasRecordedPlayableAndSaysSo) {
  RecordingDesk d;
  if (!d.ok()) GTEST_SKIP() << "no desktop session or sound server: " << d.session.error();
  testing::SmallFileSystem disk(d.projects, 96u << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  const auto project = d.projects / kProject;
  const std::string almost_full =
      "The disk is almost full, so the recording was stopped. What was recorded is saved in its project.";
  const std::string full =
      "The disk is full. What was recorded is kept in the project's recording folder and becomes the project's "
      "recording at the next start, once there is room.";
  auto stopped_notes = [](ScriptedApp& app) {
    std::vector<std::string> out;
    const Json answer = app.request({{"op", "notifications"}});
    for (const auto& n : answer["notifications"])
      if (n["title"] == "Recording stopped") out.push_back(n["body"]);
    return out;
  };
  {
    ScriptedApp app(d.home.path(), {"--hidden"}, d.env());
    ASSERT_EQ(app.started_error(), "");
    const uint32_t display = display_of(app);
    ASSERT_NE(display, 0u);
    app.request({{"op", "dialogs"}, {"answer", "Start recording"}});
    ASSERT_EQ(call(app, "video_capture_start", start_args(display, false, false))["value"]["state"], "recording");
    ASSERT_TRUE(pellakin::testing::eventually([&] { return status(app)["elapsedMs"].get<int64_t>() >= 2000; }, kPartWait));
    // Room for the margin, not for the finish's copy of the parts besides.
    const auto room = sfs::space(d.projects).available;
    ASSERT_GT(room, 64u << 20);
    {
      std::ofstream filler(d.projects / "filler", std::ios::binary);
      filler << std::string(room - (64u << 20), '\0');
    }
    const Json done = wait_for_state(app, "done");
    ASSERT_EQ(done["state"], "done") << done.dump();
    const auto media = project / "media" / (done["result"]["media"]["mediaId"].get<std::string>() + ".mp4");
    const Json info = probe(media);
    ASSERT_TRUE(info.contains("format")) << info.dump();
    EXPECT_GE(std::stod(info["format"]["duration"].get<std::string>()), 1.5);
    EXPECT_TRUE(pellakin::testing::eventually([&] { return stopped_notes(app) == std::vector{almost_full}; }));
    sfs::remove(d.projects / "filler");

    // Filled to its last byte while recording.
    app.request({{"op", "dialogs"}, {"answer", "Start recording"}});
    ASSERT_EQ(call(app, "video_capture_start", start_args(display, false, false))["value"]["state"], "recording");
    ASSERT_TRUE(pellakin::testing::eventually([&] { return status(app)["elapsedMs"].get<int64_t>() >= 2500; }, kPartWait));
    disk.fill();
    const Json failed = wait_for_state(app, "failed");
    EXPECT_EQ(failed["error"], full) << failed.dump();
    EXPECT_TRUE(pellakin::testing::eventually([&] { return stopped_notes(app) == std::vector{almost_full, full}; }));
    const Json part = probe(project / "recording/seg-1.mp4");
    ASSERT_TRUE(part.contains("format")) << part.dump();
    EXPECT_GE(std::stod(part["format"]["duration"].get<std::string>()), 1.0);
    EXPECT_FALSE(sfs::exists(d.projects / ".backup/queue.json.tmp"));
  }
  disk.make_room();
  ScriptedApp app(d.home.path(), {"--hidden"}, d.env());
  ASSERT_EQ(app.started_error(), "");
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    const Json notes = app.request({{"op", "notifications"}})["notifications"];
    return !notes.empty() && notes[0]["title"] == "Recording recovered";
  }, kPartWait));
  EXPECT_FALSE(sfs::exists(project / "recording"));
}

// The disk of the projects turns read-only under a recording, as the kernel turns a disk that
// fails: the recording stops in plain words with its time, one notification says so, a new
// recording is refused in those words with the part left whole where it was, and the start after
// the repair makes it the project's recording.
TEST(CaptureRecording, ADiskTurnedReadOnlyStopsTheRecordingInPlainWordsAndKeepsItsPart) {
  RecordingDesk d;
  if (!d.ok()) GTEST_SKIP() << "no desktop session or sound server: " << d.session.error();
  testing::FailingDisk disk(d.projects, 256u << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  const auto project = d.projects / kProject;
  auto notes_of = [](ScriptedApp& app) { return app.request({{"op", "notifications"}})["notifications"]; };
  const auto noise = d.home.path() / "noise.png";
  d.session.output({"convert", "-size", "640x480", "xc:gray", "+noise", "Random", noise.string()});
  d.session.output({"display", "-window", "root", noise.string()});
  {
    ScriptedApp app(d.home.path(), {"--hidden"}, d.env());
    ASSERT_EQ(app.started_error(), "");
    ASSERT_TRUE(record_for(app, 2500, false));
    // Written out, not only in the encoder's buffers: a picture of noise is a large first frame.
    ASSERT_TRUE(pellakin::testing::eventually([&] {
      std::error_code ec;
      return sfs::file_size(project / "recording/seg-1.mp4", ec) > (64u << 10) && !ec;
    }, kPartWait));
    disk.turn_read_only();
    const Json failed = wait_for_state(app, "failed");
    ASSERT_EQ(failed["state"], "failed") << failed.dump();
    const std::string said = failed["error"];
    EXPECT_TRUE(std::regex_match(said, std::regex("The disk holding your recordings became read-only: the recording "
                                                  "stopped at [0-9]+:[0-9]{2} and was kept")))
        << said;
    Json notes;
    EXPECT_TRUE(pellakin::testing::eventually([&] { return !(notes = notes_of(app)).empty(); }));
    EXPECT_EQ(notes, Json::array({Json{{"title", "Recording stopped"}, {"body", said}}}));

    app.request({{"op", "dialogs"}, {"answer", "Start recording"}});
    const Json again = call(app, "video_capture_start", start_args(display_of(app), false, false));
    EXPECT_EQ(error_of(again),
              "The disk holding your recordings is read-only. What was recorded is kept in the project's recording "
              "folder and becomes the project's recording at the next start, once the disk can be written again.")
        << again.dump();
    EXPECT_EQ(notes_of(app).size(), 1u) << notes_of(app).dump();
    EXPECT_TRUE(app.quit().success());
  }
  ASSERT_TRUE(disk.repair()) << disk.unavailable();
  EXPECT_FALSE(sfs::exists(project / "recording-unreadable"));
  ScriptedApp app(d.home.path(), {"--hidden"}, d.env());
  ASSERT_EQ(app.started_error(), "");
  Json notes;
  EXPECT_TRUE(pellakin::testing::eventually([&] { return !(notes = notes_of(app)).empty(); }, kPartWait))
      << pellakin::testing::read_file(app.log_dir() / "desktop.log");
  ASSERT_EQ(notes.size(), 1u) << notes.dump();
  EXPECT_EQ(notes[0]["body"],
            "A tutorial recording that was cut short was added to its project as \"Tutorial recording (cut short)\".");
  const Json manifest = json::parse(pellakin::testing::read_file(project / "manifest.json")).value();
  ASSERT_EQ(manifest["media"].size(), 1u) << manifest.dump();
  const Json info = probe(project / "media" / (manifest["media"].begin().key() + ".mp4"));
  ASSERT_TRUE(info.contains("format")) << info.dump();
  // What the encoder had written out before the disk turned.
  EXPECT_GT(std::stod(info["format"]["duration"].get<std::string>()), 0.0);
}

// The product program on its GTK shell: the recording keys pressed on the X server's keyboard,
// and the toolkit's accessibility bridge beside the recording's own watcher in one process.

// corvessa-gtk-test taking the main window's calls on its standard input.
class GtkRecorder {
 public:
  GtkRecorder(const testing::DesktopSession& session, const TempDir& home, const EnvList& env, bool accessibility) {
    process::Command cmd(testing::desktop_bin_dir() + "/corvessa-gtk-test");
    session.apply(cmd);
    // With accessibility on, the main window is shown: the toolkit's bridge then has a window to offer.
    if (!accessibility) cmd.arg("--hidden");
    cmd.args({"--commands-on-stdin", "--recording-part-ms", "3000", "--recording-part-wait-ms", "30000"});
    cmd.env("HOME", home.path().string()).env_remove("XDG_DATA_HOME").env_remove("XDG_STATE_HOME");
    cmd.env_remove("XDG_CONFIG_HOME");
    for (const auto& [k, v] : env) cmd.env(k, v);
    // Its standard error is not read: a sanitizer's report goes to files beside its home.
    reports_ = home.path() / "sanitizer";
    cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0:log_path=" + reports_.string());
    if (accessibility) cmd.env_remove("NO_AT_BRIDGE");
    cmd.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null).die_with_parent();
    if (auto child = cmd.spawn()) child_ = std::move(*child);
  }
  ~GtkRecorder() {
    if (!child_.running()) return;
    ::kill(child_.pid(), SIGTERM);
    // A program that does not end is killed: the test's failure is then reported, not a hang.
    if (!pellakin::testing::eventually([&] {
          auto ended = child_.try_wait();
          return !ended || ended->has_value();
        }))
      child_.kill();
  }
  pid_t pid() const { return child_.pid(); }

  bool send(const std::string& command, const Json& args = Json::object()) {
    const std::string line = command + " " + json::write(args) + "\n";
    return ::write(child_.stdin_pipe().get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The next answer; null when none comes within a minute.
  Json answer() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto eol = buffer_.find('\n'); eol != std::string::npos; eol = buffer_.find('\n')) {
        const std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (line.starts_with("answer ")) return Json::parse(line.substr(7));
      }
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return nullptr;
  }
  Json call(const std::string& command, const Json& args = Json::object()) {
    return send(command, args) ? answer() : Json(nullptr);
  }
  // What an answer that is not an object was: the answer itself, or for none, whether the
  // program still runs (and where its threads wait) or how it ended, and its sanitizer's report.
  std::string explain(const Json& answer) {
    if (!answer.is_null()) return answer.dump();
    std::string why = "no answer; " + seen_;
    if (auto ended = child_.try_wait(); !ended) {
      why += "the program cannot be waited for: " + ended.error();
    } else if (*ended) {
      why += "the program ended with " + (*ended)->describe();
    } else {
      why += "the program still runs; its threads:\n" + pellakin::testing::thread_stacks(child_.pid());
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(reports_.parent_path(), ec))
      if (entry.path().filename().string().starts_with(reports_.filename().string()))
        why += "\n" + pellakin::testing::read_file(entry.path());
    return why;
  }
  Json status() { return call("video_capture_status")["value"]; }
  Json wait_for_state(const std::string& state) {
    Json last;
    (void)pellakin::testing::eventually([&] {
      last = status();
      return last["state"] == state;
    }, kPartWait);
    return last;
  }

  // The confirmation's other button than the default one starts the recording.
  Json start_confirmed(const testing::DesktopSession& session) {
    const Json sources = call("video_capture_sources");
    if (sources["ok"] != true || sources["value"]["displays"].empty()) return sources;
    if (!send("video_capture_start", start_args(sources["value"]["displays"][0]["id"].get<uint32_t>(), false, false)))
      return nullptr;
    std::string window;
    if (!pellakin::testing::eventually([&] {
          window = session.output({"xdotool", "search", "--onlyvisible", "--name", "^Start recording\\?$"});
          return !window.empty();
        }))
      return "no confirmation dialog";
    window = window.substr(0, window.find('\n'));
    // The keys go to the window in front: the confirmation is made so first.
    (void)pellakin::testing::eventually([&] {
      (void)session.output({"xdotool", "windowactivate", "--sync", window});
      return session.output({"xdotool", "getactivewindow"}) == window + "\n";
    });
    (void)session.output({"xdotool", "key", "Tab", "Return"});
    Json started = answer();
    if (started.is_null()) {
      const bool shown = !session.output({"xdotool", "search", "--onlyvisible", "--name", "^Start recording\\?$"}).empty();
      seen_ = shown ? "the confirmation is still shown; " : "the confirmation was answered; ";
    }
    return started;
  }

 private:
  process::Child child_;
  std::string buffer_;
  std::filesystem::path reports_;
  std::string seen_;  // what the test saw of the program's windows when an answer did not come
};


TEST(GtkRecording, TheRecordingKeysFromTheKeyboardPauseResumeAndStopThenAreLetGo) {
  // Signed in with a backup: parts are cut only for a recording that is backed up.
  BackedUp b;
  if (!b.ok()) GTEST_SKIP() << "no desktop session, sound server or keyring: " << b.d.session.error() << b.keyring.error();
  auto& session = b.d.session;
  auto& home = b.d.home;
  GtkRecorder app(session, home, b.env(), false);
  ASSERT_GT(app.pid(), 0);
  const Json started = app.start_confirmed(session);
  ASSERT_TRUE(started.is_object()) << app.explain(started);
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_EQ(started["value"]["state"], "recording") << started.dump();
  const auto folder = b.d.projects / kProject / "recording";
  ASSERT_TRUE(pellakin::testing::eventually([&] { return parts_in(folder) >= 2; }, kPartWait))
      << app.status().dump();
  // Held by the program while it records: no one else gets them. Looked at seconds after the
  // start, as the program takes them on its main thread after answering it, and a look is a grab
  // of its own that would take a key from the program were they to meet.
  EXPECT_FALSE(testing::ctrl_alt_key_is_free(session.display(), "r"));
  EXPECT_FALSE(testing::ctrl_alt_key_is_free(session.display(), "p"));
  (void)session.output({"xdotool", "key", "ctrl+alt+p"});
  const Json paused = app.wait_for_state("paused");
  ASSERT_TRUE(paused.is_object()) << app.explain(paused);
  ASSERT_EQ(paused["state"], "paused") << paused.dump();
  const std::size_t before = parts_in(folder);
  (void)session.output({"xdotool", "key", "ctrl+alt+p"});
  ASSERT_EQ(app.wait_for_state("recording")["state"], "recording");
  // The resume starts the next part.
  EXPECT_TRUE(pellakin::testing::eventually([&] { return parts_in(folder) == before + 1; }, kPartWait));

  (void)session.output({"xdotool", "key", "ctrl+alt+r"});
  const Json done = app.wait_for_state("done");
  ASSERT_TRUE(done.is_object()) << app.explain(done);
  ASSERT_EQ(done["state"], "done") << done.dump();
  EXPECT_TRUE(done["result"].contains("media")) << done.dump();
  EXPECT_TRUE(pellakin::testing::eventually([&] { return testing::ctrl_alt_key_is_free(session.display(), "r"); }));
  EXPECT_TRUE(pellakin::testing::eventually([&] { return testing::ctrl_alt_key_is_free(session.display(), "p"); }));
}

// The accessibility bus's address as the session bus gives it ("" for none).
std::string accessibility_bus_of(const testing::DesktopSession& session) {
  const std::string address = session.output({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                               "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"});
  // "('unix:path=…',)"
  const auto open = address.find('\''), close = address.rfind('\'');
  if (open == std::string::npos || close <= open) return "";
  return address.substr(open + 1, close - open - 1);
}

// One method call on the bus at `bus`: gdbus's printed reply ("" when it fails).
std::string call_on(const testing::DesktopSession& session, const std::string& bus, const std::string& dest,
                    const std::string& path, const std::string& method, const std::string& arg = "") {
  std::vector<std::string> argv = {"gdbus", "call", "--address", bus, "--dest", dest, "--object-path", path, "--method", method};
  if (!arg.empty()) argv.push_back(arg);
  return session.output(argv);
}

// The process of each connection whose unique name (':1.5') a reply of the bus names.
std::vector<uint32_t> processes_named_in(const testing::DesktopSession& session, const std::string& bus,
                                         const std::string& reply) {
  std::vector<uint32_t> out;
  for (auto at = reply.find("':"); at != std::string::npos; at = reply.find("':", at + 1)) {
    const auto end = reply.find('\'', at + 1);
    if (end == std::string::npos) break;
    const std::string owner = call_on(session, bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.GetConnectionUnixProcessID", reply.substr(at + 1, end - at - 1));
    // "(uint32 1234,)"
    if (owner.starts_with("(uint32 ")) out.push_back(static_cast<uint32_t>(std::strtoul(owner.c_str() + 8, nullptr, 10)));
  }
  return out;
}

// Whether the accessibility bus's registry lists an application of process `pid`.
bool accessibility_bus_lists(const testing::DesktopSession& session, pid_t pid) {
  const std::string bus = accessibility_bus_of(session);
  if (bus.empty()) return false;
  const std::string children = call_on(session, bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                       "org.a11y.atspi.Accessible.GetChildren");
  const auto pids = processes_named_in(session, bus, children);
  return std::ranges::find(pids, static_cast<uint32_t>(pid)) != pids.end();
}

// Whether another process of the program `parent` (a child of it, of its executable; not its web
// views' processes) is connected to the accessibility bus.
bool accessibility_bus_has_copy_of(const testing::DesktopSession& session, pid_t parent) {
  const std::string bus = accessibility_bus_of(session);
  if (bus.empty()) return false;
  const std::string names =
      call_on(session, bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames");
  std::error_code ec;
  const auto exe = [&](auto pid) { return sfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec); };
  const auto program = exe(parent);
  return std::ranges::any_of(processes_named_in(session, bus, names), [&](uint32_t pid) {
    return process::parent_pid(pid) == static_cast<uint32_t>(parent) && exe(pid) == program;
  });
}

TEST(GtkRecording, TheToolkitsAccessibilityBridgeAndTheRecordingsWatcherShareTheProcess) {
  // A session bus of its own: the accessibility bus is found through it. No sound is recorded.
  TempDir home;
  testing::DesktopSession session(home.path(), kScreen);
  ASSERT_EQ(session.error(), "");
  GtkRecorder app(session, home, {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"}}, true);
  ASSERT_GT(app.pid(), 0);
  // The program's own bridge brings the accessibility bus up and puts the program on it.
  ASSERT_TRUE(pellakin::testing::eventually([&] { return accessibility_bus_lists(session, app.pid()); }));

  // Another program's window with text, focused while the recording runs.
  process::Command window_cmd(testing::desktop_bin_dir() + "/corvessa-ax-window");
  window_cmd.args({"Board report", "reportapp"});
  session.apply(window_cmd);
  window_cmd.env_remove("NO_AT_BRIDGE").std_in(process::Stdio::pipe).std_out(process::Stdio::pipe);
  window_cmd.std_err(process::Stdio::null).die_with_parent();
  auto window = window_cmd.spawn();
  ASSERT_TRUE(window) << window.error();
  // Up before the confirmation: a window mapped later would take the keys that answer it.
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return !session.output({"xdotool", "search", "--onlyvisible", "--name", "^Board report$"}).empty();
  }));
  const Json started = app.start_confirmed(session);
  ASSERT_TRUE(started.is_object()) << app.explain(started);
  ASSERT_EQ(started["value"]["state"], "recording") << started.dump();
  (void)session.output({"xdotool", "search", "--sync", "--name", "^Board report$", "windowactivate", "--sync"});
  std::this_thread::sleep_for(3s);  // a few of the watcher's samples
  const Json stopping = app.call("video_capture_stop", {{"action", "stop"}});
  EXPECT_EQ(stopping["value"]["state"], "finishing") << stopping.dump();
  const Json done = app.wait_for_state("done");
  ASSERT_TRUE(done.is_object()) << app.explain(done);
  ASSERT_EQ(done["state"], "done") << done.dump();

  const Json& result = done["result"];
  EXPECT_EQ(result["axMissing"], false) << result.dump();
  // The watcher read the bus from another process of the program, which stays connected, not
  // through the library whose one connection the toolkit's bridge shares inside the program. A
  // look that a loaded machine times out is made again.
  EXPECT_TRUE(pellakin::testing::eventually([&] { return accessibility_bus_has_copy_of(session, app.pid()); },
                                            std::chrono::seconds(2)));
  bool label = false;
  for (const auto& r : result["ax"]["regions"])
    if (r["text"] == "Quarterly numbers for the board") label = true;
  EXPECT_TRUE(label) << result.dump();
  // The program still answers, and its own accessible side is still on the bus.
  EXPECT_EQ(app.call("video_capture_status")["ok"], true);
  // Each look is a handful of bus calls, any of which a loaded machine can time out: looked at
  // again until it answers.
  EXPECT_TRUE(pellakin::testing::eventually([&] { return accessibility_bus_lists(session, app.pid()); },
                                            std::chrono::seconds(30)));
  window->kill();
  (void)window->wait();
}

// Where the sound server cannot be reached, neither the microphone nor the sound of the computer
// can be recorded: the start is refused in plain words and nothing is left of the recording.
TEST(CaptureRecording, ASoundInputThatCannotBeOpenedRefusesTheStartInPlainWords) {
  TempDir home;
  testing::DesktopSession session(home.path() / "x", kScreen);
  if (!session.error().empty() || session.display().empty()) GTEST_SKIP() << "no desktop session: " << session.error();
  ScriptedApp app(home.path(), {"--hidden"},
                  {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"},
                   {"DISPLAY", session.display()},
                   {"DBUS_SESSION_BUS_ADDRESS", session.bus_address()},
                   {"PULSE_SERVER", "unix:" + (home / "no-sound-server").string()}});
  ASSERT_EQ(app.started_error(), "");
  const uint32_t display = display_of(app);
  ASSERT_NE(display, 0u);
  const std::pair<bool, std::string> cases[] = {
      {true, "No microphone is available (the sound server said: "},
      {false, "The sound of this computer cannot be recorded (the sound server said: "}};
  for (const auto& [mic, words] : cases) {
    SCOPED_TRACE(words);
    app.request({{"op", "dialogs"}, {"answer", "Start recording"}});
    Json args = start_args(display, false, false);
    args["mic"] = mic;
    args["system"] = !mic;
    const std::string error = error_of(call(app, "video_capture_start", args));
    EXPECT_TRUE(error.starts_with(words)) << error;
    EXPECT_EQ(status(app)["state"], "idle");
    EXPECT_FALSE(sfs::exists(home / "Videos/Corvessa" / kProject / "recording"));
  }
}

TEST(CaptureRecording, RefusalsLeaveNothingRunning) {
  RecordingDesk d;
  if (!d.ok()) GTEST_SKIP() << "no desktop session or sound server: " << d.session.error();
  ScriptedApp app(d.home.path(), {"--hidden", "--tool-folders", (d.home.path() / "no-tools").string()}, d.env());
  ASSERT_EQ(app.started_error(), "");
  const uint32_t display = display_of(app);
  EXPECT_EQ(error_of(call(app, "video_capture_stop", {{"action", "Stop"}})), "invalid action");
  EXPECT_EQ(error_of(call(app, "video_capture_stop", {{"action", "pause"}})), "No recording is running.");
  EXPECT_EQ(json::write_sorted(call(app, "video_capture_stop", {{"action", "stop"}})["value"]),
            R"({"elapsedMs":0,"eventsOk":true,"paused":false,"state":"idle"})");
  Json bad = start_args(display, false, false);
  bad["source"]["kind"] = "Display";
  EXPECT_EQ(error_of(call(app, "video_capture_start", bad)), "invalid source");

  // Two starts at once: one dialog, and the second is refused; a refusal leaves no backup record.
  ASSERT_TRUE(app.send({{"op", "invoke"}, {"window", "main"}, {"url", kEditor}, {"command", "video_capture_start"},
                        {"args", start_args(display, false, false)}}));
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return app.request({{"op", "dialogs"}})["shown"].size() == 1; }));
  EXPECT_EQ(error_of(call(app, "video_capture_start", start_args(display, false, false))), "A recording is already running.");
  EXPECT_EQ(status(app)["state"], "starting");
  app.request({{"op", "dialogs"}, {"answer", "Cancel"}});
  EXPECT_EQ(error_of(app.next_answer()), "The recording was not confirmed on this computer.");
  EXPECT_EQ(app.request({{"op", "dialogs"}})["shown"].size(), 1u);
  EXPECT_EQ(status(app)["state"], "idle");
  EXPECT_FALSE(sfs::exists(d.projects / ".backup/queue.json") &&
               pellakin::testing::read_file(d.projects / ".backup/queue.json").find(kProject) != std::string::npos);

  // Without ffmpeg the record is closed and dropped and nothing is left of the recording.
  std::this_thread::sleep_for(3100ms);  // past the wait after a refusal
  app.request({{"op", "dialogs"}, {"answer", "Start recording"}});
  const Json no_tools = call(app, "video_capture_start", start_args(display, false, false));
  EXPECT_EQ(no_tools["ok"], false) << no_tools.dump();
  // The worker may already have taken the dropped record off the queue.
  const auto queue = json::parse(pellakin::testing::read_file(d.projects / ".backup/queue.json"));
  ASSERT_TRUE(queue);
  for (const auto& rec : (*queue)["recs"]) {
    EXPECT_EQ(rec["closed"], true);
    EXPECT_EQ(rec["dropped"], true);
  }
  EXPECT_FALSE(sfs::exists(d.projects / kProject / "recording"));
  EXPECT_EQ(status(app)["state"], "idle");
}

}  // namespace tutorial_recording
}  // namespace
}  // namespace pellakin::desktop
