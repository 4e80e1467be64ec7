#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/video/backup/backup_queue.hpp"
#include "desktop/src/video/capture/camera.hpp"
#include "desktop/src/video/capture/part_output.hpp"
#include "desktop/src/video/capture/session_start.hpp"
#include "desktop/src/video/capture/sources.hpp"
#include "desktop/src/video/capture/status.hpp"
#include "desktop/src/video/store.hpp"
#include "desktop/testing/another_user.hpp"
#include "desktop/testing/scripted_screen_capture.hpp"

namespace pellakin::desktop::video::capture {
namespace {
namespace scripted_recorder {

using namespace std::chrono_literals;
constexpr const char* kProject = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
constexpr pid_t kOwnPid = 4242;

ContentWindow window(uint32_t id, std::string app, std::string title, pid_t pid, double w = 400, double h = 300) {
  ContentWindow out;
  out.id = id;
  out.width = w;
  out.height = h;
  out.x = 100;
  out.y = 80;
  out.on_screen = true;
  out.title = std::move(title);
  out.owner = ContentApplication{pid, app, text::to_lower(app)};
  return out;
}

ShareableContent desktop_content() {
  ShareableContent c;
  c.displays.push_back({7, 1280, 800, 0, 0});
  c.main_display = 7;
  c.windows.push_back(window(30, "Keepassxc", "Passwords - KeePassXC", 11));
  c.windows.push_back(window(20, "Firefox", "Bank - Private Browsing", 12));
  c.windows.push_back(window(10, "Xmessage", "hello", 13));
  c.windows.push_back(window(30, "Keepassxc", "Passwords - KeePassXC", 11));  // listed twice
  c.windows.push_back(window(40, "Corvessa", "Corvessa", kOwnPid));
  c.windows.push_back(window(50, "Xmessage", "flat", 14, 0, 0));
  return c;
}

struct Recorder {
  pellakin::testing::TempDir dir;
  testing::ScriptedScreenCapture screen;
  VideoStore store;
  ToolPaths tools{"/no/such/ffmpeg", "/no/such/ffprobe", ToolSource::downloaded};
  std::vector<std::string> warnings;
  RecorderBackends backends;

  Recorder() {
    store.root = dir.path();
    screen.script.content = Result<ShareableContent>(desktop_content());
    backends.screen = &screen;
    backends.own_pid = kOwnPid;
    backends.content_wait = 200ms;
    backends.stream_waits = {200ms, 200ms, 200ms};
    backends.warn = [this](const std::string& w) { warnings.push_back(w); };
  }
  Result<std::unique_ptr<CaptureSession>> start(const SourceArg& source, bool camera = false) {
    return start_screen_recording(backends, store, tools, kProject, source, false, false, camera, false, Json());
  }
};

TEST(CaptureSources, PrivateAndOwnWindowsAreLeftOutOnceEach) {
  EXPECT_EQ(excluded_windows(desktop_content(), {}, kOwnPid), (std::vector<uint32_t>{20, 30, 40}));
  EXPECT_EQ(excluded_windows(desktop_content(), {10, 99}, kOwnPid), (std::vector<uint32_t>{10, 20, 30, 40}));
  EXPECT_TRUE(excluded_windows(ShareableContent{}, {5}, kOwnPid).empty());
}

TEST(CaptureTargets, OutputSizesKeepWithinLimits) {
  struct Case {
    double w, h, scale;
    bool hevc;
    std::pair<uint32_t, uint32_t> expected;
  };
  const std::vector<Case> cases{
      {2560, 1440, 2, false, {4096, 2304}}, {2560, 1440, 2, true, {5120, 2880}}, {1512, 982, 2, false, {3024, 1964}},
      {2560, 1080, 2, false, {4096, 1728}}, {0, 0, 1, false, {2, 2}},           {1001, 3, 1, false, {1000, 2}},
      {17, 17, 0, false, {16, 16}},  // a scale that is not positive counts as 1
  };
  for (const auto& c : cases)
    EXPECT_EQ(output_pixel_size(c.w, c.h, c.scale, c.hevc), c.expected) << c.w << "x" << c.h << " @" << c.scale;
}

TEST(CaptureTargets, SourcesResolveOrAreRefusedWithTheirTexts) {
  testing::ScriptedScreenCapture screen;
  const auto content = desktop_content();
  struct Case {
    SourceArg source;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {{"Display", 7, {}}, "Unknown source."},
      {{"window", 99, {}}, "That window is gone. Pick it again."},
      {{"display", 8, {}}, "That screen is gone. Pick it again."},
      {{"display", std::nullopt, {}}, "That screen is gone. Pick it again."},
      {{"area", 7, {}}, "Draw the area to record first."},
      {{"area", 7, AreaArg{2000, 10, 50, 50}}, "The area is too small or off the screen."},
      {{"area", 7, AreaArg{1270, 10, 50, 50}}, "The area is too small or off the screen."},
      {{"area", 7, AreaArg{10, 10, std::nan(""), 50}}, "The area is too small or off the screen."},
      {{"area", 7, AreaArg{1264, 784, 50, 50}}, ""},  // clipped to exactly 16 x 16
      {{"window", 10, {}}, ""},
  };
  for (const auto& c : cases) {
    auto target = resolve_capture_target(screen, content, c.source, false, false, false, kOwnPid);
    EXPECT_EQ(target ? std::string() : target.error(), c.error) << c.source.kind << " " << c.source.id.value_or(0);
  }
  auto area = resolve_capture_target(screen, content, {"area", 7, AreaArg{1264, 784, 50, 50}}, true, false, false, kOwnPid);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->rect.x, 1264);
  EXPECT_EQ(area->rect.width, 16);
  EXPECT_EQ(area->config.width, 16u);
  EXPECT_TRUE(area->config.capture_microphone);
  EXPECT_FALSE(area->config.shows_cursor);
  EXPECT_EQ(area->excluded, (std::vector<uint32_t>{20, 30, 40}));
  auto flat = resolve_capture_target(screen, content, {"window", 50, {}}, false, false, false, kOwnPid);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->config.width, 2u);
  EXPECT_TRUE(flat->excluded.empty());
  EXPECT_FALSE(flat->display);
}

TEST(CaptureTargets, SourcesAreReadFromBothForms) {
  auto read = [](std::string_view text) { return read_source_arg(*json::parse(text)); };
  auto object = read(R"({"kind":"area","id":7,"area":{"x":1,"y":2,"w":30,"h":40.5},"extra":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->id, 7u);
  EXPECT_EQ(object->area->height, 40.5);
  auto list = read(R"(["window",12])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->kind, "window");
  EXPECT_TRUE(read(R"({"kind":"display"})"));
  for (const char* bad : {R"({"id":1})", R"({"kind":3})", R"({"kind":"display","id":-1})",
                          R"({"kind":"display","id":4294967296})", R"({"kind":"area","area":{"x":1,"y":2,"w":3}})", "7"})
    EXPECT_FALSE(read(bad)) << bad;
}

TEST(ScreenRecordingStart, EachSilentStepEndsWithItsText) {
  struct Case {
    const char* what;
    std::function<void(testing::ScreenScript&)> script;
    std::string error;
    int stops;
  };
  const std::vector<Case> cases{
      {"no content", [](auto& s) { s.content.reset(); }, kScreenListSilentText, 0},
      {"no display", [](auto& s) { s.content = fail("Screen Recording is not allowed for Corvessa."); },
       "Screen Recording is not allowed for Corvessa.", 0},
      {"no start answer", [](auto& s) { s.start_answers = false; }, "The screen recorder did not answer.", 0},
      {"start refused", [](auto& s) { s.start_error = "busy"; }, "busy", 0},
      {"no started event", [](auto& s) { s.reports_started = false; }, "The recording did not start.", 1},
      {"failed at once", [](auto& s) { s.first_event_failure = "disk full"; }, "disk full", 1},
      {"output refused", [](auto& s) { s.add_output_error = "Bad output"; }, "Bad output", 0},
  };
  for (const auto& c : cases) {
    Recorder r;
    c.script(r.screen.script);
    auto session = r.start({"display", 7, {}});
    ASSERT_FALSE(session) << c.what;
    EXPECT_EQ(session.error(), c.error) << c.what;
    EXPECT_EQ(r.screen.record->stops, c.stops) << c.what;
    // Nothing keeps running: the stream, with its grabber and child, is released.
    EXPECT_EQ(r.screen.record->streams_alive.load(), 0) << c.what;
  }
}

TEST(ScreenRecordingStart, ARecordingStartsAfreshAndGoesOnWithoutACamera) {
  Recorder r;
  const auto folder = r.dir.path() / kProject / "recording";
  std::filesystem::create_directories(folder / "old");
  std::filesystem::create_directories(r.dir.path() / "outside");
  std::filesystem::create_symlink(r.dir.path() / "outside", folder / "link");
  auto session = r.start({"display", 7, {}}, true);
  ASSERT_TRUE(session) << session.error();
  auto& s = **session;
  EXPECT_FALSE(std::filesystem::exists(folder / "old"));
  EXPECT_TRUE(std::filesystem::exists(r.dir.path() / "outside"));  // the link went, not what it named
  EXPECT_EQ(s.segments, (std::vector<std::filesystem::path>{folder / "seg-1.mp4"}));
  EXPECT_EQ(s.camera_parts, (std::vector<std::filesystem::path>{folder / "cam-1.mp4"}));
  EXPECT_FALSE(s.camera);
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_TRUE(r.warnings.back().starts_with("camera start failed: ")) << r.warnings.back();
  EXPECT_EQ(r.screen.record->outputs, (std::vector<std::string>{(folder / "seg-1.mp4").string() + " avc1"}));
  EXPECT_EQ(s.target.excluded, (std::vector<uint32_t>{20, 30, 40}));
  EXPECT_FALSE(s.events_ok);  // no tap in this set-up
  EXPECT_FALSE(s.ax_running);

  Recorder bad;
  auto refused = start_screen_recording(bad.backends, bad.store, bad.tools, "not-a-uuid", {"display", 7, {}}, false,
                                        false, false, false, Json());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid video id");

  // A videos folder of another user (one a start as root made) is named with its owner, as uid
  // 65534 sees it.
  if (!testing::sees_another_users_folders()) return;
  std::vector<std::pair<std::filesystem::path, std::string>> theirs = {
      {"/pk-no-such-folder/Videos/Corvessa", "/ belongs to root, not to this user"}};
  pellakin::testing::TempDir home;
  if (::geteuid() == 0) {
    const auto root_made = home.path() / "Videos/Corvessa";
    std::filesystem::create_directories(root_made);
    for (const auto& f : {home.path(), home.path() / "Videos", root_made}) ::chmod(f.c_str(), 0755);
    theirs.emplace_back(root_made, root_made.string() + " belongs to root, not to this user");
  }
  for (const auto& [root, cause] : theirs) {
    const std::string words = testing::words_as_another_user([&root] {
      Recorder other;
      other.store.root = root;
      auto started = other.start({"display", 7, {}});
      return started ? std::string("started") : started.error();
    });
    EXPECT_EQ(words, "Could not prepare the recording folder: " + cause) << root;
  }
}

TEST(ScreenRecordingStart, NewPrivateWindowsReachTheFilterOnlyWhenTheListChanges) {
  Recorder r;
  auto session = r.start({"display", 7, {}});
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(hide_new_windows(**session, r.screen, {}, kOwnPid, 200ms));
  EXPECT_TRUE(r.screen.record->filters.empty());
  auto more = desktop_content();
  more.windows.push_back(window(60, "Enpass", "Vault", 15));
  r.screen.script.content = Result<ShareableContent>(more);
  ASSERT_TRUE(hide_new_windows(**session, r.screen, {}, kOwnPid, 200ms));
  EXPECT_EQ(r.screen.record->filters, (std::vector<std::vector<uint32_t>>{{20, 30, 40, 60}}));
  r.screen.script.content.reset();
  EXPECT_EQ(hide_new_windows(**session, r.screen, {}, kOwnPid, 100ms).error(), kScreenListSilentText);
}

TEST(CaptureStream, AStatusPollNeverTakesTheEventAFinishWaitsFor) {
  Recorder r;
  r.screen.script.output_finishes = false;
  auto session = r.start({"display", 7, {}});
  ASSERT_TRUE(session) << session.error();
  auto& delegate = *r.screen.record->delegates.back();
  delegate.recording_did_fail("A");
  delegate.stream_did_stop("B");
  EXPECT_EQ(note_stream_failure(**session), "A");
  EXPECT_EQ(note_stream_failure(**session), "A");
  // The waiter still sees both events, in order.
  EXPECT_EQ(wait_recording_finished(*(*session)->stream->events, 100ms).error(), "A");
  EXPECT_EQ(wait_recording_finished(*(*session)->stream->events, 100ms).error(), "B");
  EXPECT_TRUE(wait_recording_finished(*(*session)->stream->events, 50ms));  // silent step: done
}

TEST(CaptureStream, AFinishReportsThePartsFailureOrTheSilentStop) {
  {
    Recorder r;
    auto session = r.start({"display", 7, {}});
    ASSERT_TRUE(session);
    EXPECT_TRUE(finish_capture_stream(*(*session)->stream, {200ms, 200ms, 200ms}));
  }
  {
    Recorder r;
    r.screen.script.stop_answers = false;
    auto session = r.start({"display", 7, {}});
    ASSERT_TRUE(session);
    EXPECT_EQ(finish_capture_stream(*(*session)->stream, {100ms, 100ms, 100ms}).error(), kRecorderSilentText);
  }
  {
    Recorder r;
    r.screen.script.output_finishes = false;
    auto session = r.start({"display", 7, {}});
    ASSERT_TRUE(session);
    r.screen.record->delegates.back()->recording_did_fail("The disk is full.");
    EXPECT_EQ(finish_capture_stream(*(*session)->stream, {100ms, 100ms, 100ms}).error(), "The disk is full.");
  }
  EXPECT_EQ(recording_output("", false).error(), "Bad recording file.");
  EXPECT_EQ(recording_output(std::string("a\0b", 3), false).error(), "Bad recording file.");
  EXPECT_EQ(recording_output("/r/seg-1.mp4", true)->codec, "hvc1");
}

TEST(CaptureStatus, ElapsedTimeLeavesPausesOut) {
  EXPECT_EQ(recorded_elapsed_ms(10'000, 8'000, 3'000), 5'000u);
  EXPECT_EQ(recorded_elapsed_ms(10'000, std::nullopt, 3'000), 7'000u);
  EXPECT_EQ(recorded_elapsed_ms(10'000, 12'000, 0), 10'000u);  // a pause marker ahead counts as 0
  EXPECT_EQ(recorded_elapsed_ms(1'000, 0, 5'000), 0u);
}

TEST(CaptureStatus, BackupProgressFollowsTheRecord) {
  Rec rec;
  rec.id = "r1";
  rec.phase = BackupPhase::accepted;
  rec.parts = {{1, "part-0001.mp4", 100, "f1", 0}, {2, "part-0002.mp4", 50, std::nullopt, 20}};
  EXPECT_EQ(json::write_sorted(backup_progress_json(rec, "r1")),
            R"({"fraction":0.8,"recordingId":"r1","sentBytes":120,"state":"sending","totalBytes":150})");
  rec.parts[1].file_id = "f2";
  EXPECT_EQ(backup_progress_json(rec, "r1")["state"], "current");
  rec.closed = true;
  EXPECT_EQ(backup_progress_json(rec, "r1")["state"], "sending");
  rec.parts[1].file_id.reset();
  rec.finished = true;
  EXPECT_EQ(json::write_sorted(backup_progress_json(rec, "r1")),
            R"({"fraction":1.0,"recordingId":"r1","sentBytes":150,"state":"done","totalBytes":150})");
  Rec empty;
  EXPECT_EQ(json::write_sorted(backup_progress_json(empty, "e")),
            R"({"fraction":0.0,"recordingId":"e","sentBytes":0,"state":"waiting","totalBytes":0})");
  empty.failures = 2;
  EXPECT_EQ(backup_progress_json(empty, "e")["state"], "retrying");
  empty.phase = BackupPhase::stopped;
  EXPECT_EQ(backup_progress_json(empty, "e")["state"], "off");
}

TEST(CaptureStatus, PhasesAndTheOutcomeShownForFiveSeconds) {
  CaptureState state;
  uint64_t now = 1'000;
  state.now_ms = [&] { return now; };
  BackupState backup;
  auto status = [&] { return json::write_sorted(capture_state_json(state, &backup)); };
  EXPECT_EQ(status(), R"({"elapsedMs":0,"eventsOk":true,"paused":false,"state":"idle"})");
  state.phase = 4;
  EXPECT_EQ(capture_state_json(state, nullptr)["state"], "starting");
  state.phase = 3;
  state.slot.set_outcome(OutcomeFailed{"The disk is full."});
  EXPECT_EQ(capture_state_json(state, nullptr)["state"], "finishing");
  state.phase = 0;
  EXPECT_EQ(status(), R"({"elapsedMs":0,"error":"The disk is full.","eventsOk":true,"paused":false,"state":"failed"})");
  now += 4'999;
  EXPECT_EQ(capture_state_json(state, nullptr)["state"], "failed");
  now += 1;
  EXPECT_EQ(capture_state_json(state, nullptr)["state"], "idle");
  EXPECT_EQ(capture_state_json(state, nullptr)["state"], "idle");

  // A backup member only for a recording id with a record.
  backup.current_recording = "r9";
  EXPECT_FALSE(capture_state_json(state, &backup).contains("backup"));
  backup.recs.push_back(Rec{.id = "r9"});
  EXPECT_EQ(capture_state_json(state, &backup)["backup"]["state"], "waiting");
}

TEST(CaptureStatus, ARunningRecordingReportsItsTimeAndFirstProblem) {
  Recorder r;
  r.screen.script.output_finishes = false;
  auto session = r.start({"display", 7, {}});
  ASSERT_TRUE(session) << session.error();
  CaptureState state;
  state.phase = 1;
  (*session)->start_instant = std::chrono::steady_clock::now() - 10s;
  (*session)->pause_marker = 8'000;
  (*session)->paused_ms = 3'000;
  (*session)->events_ok = true;
  state.slot.session = std::move(*session);
  EXPECT_EQ(json::write_sorted(capture_state_json(state, nullptr)),
            R"({"elapsedMs":5000,"eventsOk":true,"paused":true,"problem":null,"state":"paused"})");
  r.screen.record->delegates.back()->stream_did_stop("The recording process ended (signal 9).");
  state.slot.session->pause_marker.reset();
  const Json running = capture_state_json(state, nullptr);
  EXPECT_EQ(running["state"], "recording");
  EXPECT_EQ(running["problem"], "The recording process ended (signal 9).");
}

TEST(RecordingChildren, PartAndCameraArgumentsAsTheRecorderNeedsThem) {
  PartOutputSpec spec{1280, 800, 1280, 800, true, true, false, "/r/seg-1.mp4"};
  EXPECT_EQ(part_output_arguments(spec),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
                                      "-stats_period", "0.1", "-y",
                                      "-f", "rawvideo", "-pix_fmt", "bgr0", "-video_size", "1280x800", "-framerate",
                                      "30", "-i", "pipe:0", "-thread_queue_size", "1024", "-f", "pulse", "-i",
                                      "@DEFAULT_MONITOR@", "-thread_queue_size", "1024", "-f", "pulse", "-i",
                                      "default", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "libx264",
                                      "-tag:v", "avc1", "-tune", "zerolatency", "-preset", "veryfast",
                                      "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags",
                                      "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000",
                                      "-f", "mp4",
                                      "/r/seg-1.mp4"}));
  PartOutputSpec quiet{17, 17, 16, 16, false, false, true, "/r/seg-2.mp4"};
  const auto q = part_output_arguments(quiet);
  EXPECT_EQ(std::ranges::count(q, "pulse"), 0);
  EXPECT_EQ(std::ranges::count(q, "-c:a"), 0);
  EXPECT_NE(std::ranges::find(q, "scale=16:16"), q.end());
  EXPECT_NE(std::ranges::find(q, "hvc1"), q.end());
  EXPECT_NE(std::ranges::find(q, "libx265"), q.end());

  process::ExitStatus ok{0, 0}, bad{1, 0}, killed{-1, 9};
  EXPECT_EQ(classify_part_end(true, ok), PartEnd::finished);
  EXPECT_EQ(classify_part_end(true, bad), PartEnd::failed);
  EXPECT_EQ(classify_part_end(false, ok), PartEnd::stopped);
  EXPECT_EQ(classify_part_end(false, killed), PartEnd::stopped);

  EXPECT_EQ(camera_arguments({"v4l2", "/dev/video0"}, "/r/cam-1.mp4"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-f", "v4l2", "-framerate", "30",
                                      "-video_size", "1280x720", "-i", "/dev/video0", "-c:v", "libx264", "-b:v", "4M",
                                      "-an", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                                      "-frag_duration", "1000000", "/r/cam-1.mp4"}));
  const auto test_picture = camera_arguments({"lavfi", "testsrc=size=1280x720:rate=30"}, "/r/cam-2.mp4");
  EXPECT_EQ(std::ranges::count(test_picture, "-video_size"), 0);
  EXPECT_EQ(std::ranges::count(test_picture, "-re"), 1);  // at its own rate, as a camera
}

}  // namespace scripted_recorder
}  // namespace
}  // namespace pellakin::desktop::video::capture
