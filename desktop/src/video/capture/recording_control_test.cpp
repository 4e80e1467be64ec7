#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/video/backup/backup_queue.hpp"
#include "desktop/src/video/capture/finish.hpp"
#include "desktop/src/video/capture/recording_control.hpp"
#include "desktop/src/video/capture/session_ticker.hpp"
#include "desktop/src/video/capture/unfinished_recording.hpp"
#include "desktop/src/video/store.hpp"
#include "desktop/testing/scripted_ax_tree.hpp"
#include "desktop/testing/scripted_screen_capture.hpp"
#include "desktop/testing/small_file_system.hpp"

namespace pellakin::desktop::video::capture {
namespace {
namespace scripted_control {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;
constexpr const char* kProject = "0b1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
constexpr const char* kRecording = "7d3c2a9e-3b4d-4e5f-9a7b-1c2d3e4f5a6b";

// A running recording on the scripted recorder, in the slot, backed up by an accepted record.
struct Running {
  pellakin::testing::TempDir dir;
  testing::ScriptedScreenCapture screen;
  VideoStore store;
  std::shared_ptr<BackupState> backup = std::make_shared<BackupState>();
  std::shared_ptr<CaptureState> state = std::make_shared<CaptureState>();
  std::mutex mutex;
  std::vector<std::string> warnings;
  CaptureSession* session = nullptr;

  explicit Running(std::function<void(testing::ScreenScript&)> script = {},
                   std::function<void(RecorderBackends&)> more_backends = {}) {
    store.root = dir.path();
    backup->folder = dir.path() / ".backup";
    backup->recs.push_back(Rec{.id = kRecording, .project = kProject, .phase = BackupPhase::accepted});
    ShareableContent content;
    content.displays.push_back({7, 1280, 800, 0, 0});
    screen.script.content = Result<ShareableContent>(content);
    if (script) script(screen.script);
    RecorderBackends b;
    b.screen = &screen;
    b.content_wait = 200ms;
    b.stream_waits = {100ms, 100ms, 100ms};
    if (more_backends) more_backends(b);
    auto started = start_screen_recording(b, store, ToolPaths{"/no/ffmpeg", "/no/ffprobe", ToolSource::downloaded},
                                          kProject, {"display", 7, {}}, false, false, false, false, Json());
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    (*started)->backup_id = kRecording;
    (*started)->backup = backup;
    session = started->get();
    state->slot.session = std::move(*started);
    state->phase = 1;
  }
  CaptureLog log() {
    return {[this](std::string_view, const std::string& text) {
      std::lock_guard lock(mutex);
      warnings.push_back(text);
    }};
  }
  std::vector<std::string> seen_warnings() {
    std::lock_guard lock(mutex);
    return warnings;
  }
  void write_part(std::size_t k) {
    std::ofstream(session->segments.at(k - 1)) << "part " << k;
  }
  // A real one-second part in place of part k, so the finishing step has something to join.
  bool record_part(std::size_t k) {
    process::Command make("/usr/bin/ffmpeg");
    make.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t",
               "1", session->segments.at(k - 1).string()});
    make.std_in(process::Stdio::null);
    auto ran = process::run(std::move(make));
    return ran && ran->status.success();
  }
};

TEST(RecordingTicker, TrayTitlesCountActiveTime) {
  EXPECT_EQ(format_elapsed(5'000), "0:05");
  EXPECT_EQ(format_elapsed(3'599'999), "59:59");
  EXPECT_EQ(format_elapsed(3'600'000), "1:00:00");
  EXPECT_EQ(format_elapsed(36'061'000), "10:01:01");
}

TEST(RecordingTicker, AnOldPartThatNeverEndsStopsAllLaterCuts) {
  Running r([](auto& s) { s.output_finishes = false; });
  ASSERT_TRUE(r.session);
  TickerHooks hooks;
  hooks.log = r.log();
  std::thread ticker(capture_session, r.state, r.session, hooks, TickerSettings{20ms, 50, 100ms, 0});
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !r.seen_warnings().empty(); }));
  std::this_thread::sleep_for(300ms);  // room for cuts that must not come
  (void)take_session_for_stop(*r.state);
  ticker.join();
  EXPECT_EQ(r.seen_warnings(),
            std::vector<std::string>{"recording: part switch failed (The recording part did not finish.); no more cuts"});
  // The failed switch restarted the stream on the next part; nothing was cut after it.
  EXPECT_EQ(r.screen.record->outputs.size(), 2u);
  EXPECT_EQ(r.screen.record->streams_made, 2);
}

TEST(RecordingTicker, AStoppedStreamStopsTheRecordingAndTheStatusSaysWhy) {
  Running r;
  ASSERT_TRUE(r.session);
  std::atomic<int> stops{0};
  std::vector<std::optional<std::string>> titles;
  std::mutex titles_mutex;
  TickerHooks hooks;
  hooks.stop_recording = [&] { ++stops; };
  hooks.set_title = [&](std::optional<std::string> t) {
    std::lock_guard lock(titles_mutex);
    titles.push_back(std::move(t));
  };
  std::thread ticker(capture_session, r.state, r.session, hooks, TickerSettings{20ms, 60'000, 100ms, 0});
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    std::lock_guard lock(titles_mutex);
    return !titles.empty();
  }));
  r.screen.record->delegates.back()->stream_did_stop("The display went away.");
  ticker.join();  // it leaves after asking for the stop
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(capture_state_json(*r.state, nullptr)["problem"], "The display went away.");
  std::lock_guard lock(titles_mutex);
  EXPECT_TRUE(titles.front()->starts_with("\u25cf REC 0:0")) << *titles.front();
  EXPECT_EQ(titles.back(), std::nullopt);
}

TEST(RecordingPause, AFailedPauseStillHandsThePartOverAndSaysPaused) {
  Running r([](auto& s) { s.stop_answers = false; });
  ASSERT_TRUE(r.session);
  r.write_part(1);
  EXPECT_EQ(pause_or_resume(*r.state, PauseAction::toggle).error(), "The screen recorder did not answer.");
  EXPECT_EQ(r.state->phase.load(), 2);
  EXPECT_EQ(capture_state_json(*r.state, nullptr)["state"], "paused");
  {
    std::lock_guard lock(r.backup->mutex);
    ASSERT_EQ(r.backup->recs.front().parts.size(), 1u);
    EXPECT_EQ(r.backup->recs.front().parts.front().file, "part-0001.mp4");
    EXPECT_EQ(r.backup->recs.front().parts.front().size, 6u);
  }
  EXPECT_TRUE(sfs::exists(r.backup->folder / kRecording / "part-0001.mp4"));
  EXPECT_TRUE(sfs::exists(r.backup->folder / "queue.json"));
  EXPECT_TRUE(pause_or_resume(*r.state, PauseAction::pause));  // already paused
  EXPECT_TRUE(pause_or_resume(*r.state, PauseAction::resume));
  EXPECT_EQ(r.state->phase.load(), 1);
  EXPECT_EQ(r.session->segments.back().filename(), "seg-2.mp4");
  EXPECT_EQ(r.screen.record->outputs.size(), 2u);
  EXPECT_TRUE(pause_or_resume(*r.state, PauseAction::resume));  // already recording
  EXPECT_EQ(r.screen.record->outputs.size(), 2u);
  auto taken = take_session_for_stop(*r.state);
  ASSERT_TRUE(taken);
  EXPECT_EQ(r.state->phase.load(), 3);
  EXPECT_EQ(pause_or_resume(*r.state, PauseAction::toggle).error(), kNoRecordingText);
  EXPECT_FALSE(take_session_for_stop(*r.state));
}

TEST(RecordingFinish, NothingRecordedRemovesTheFolderAndClosesTheRecord) {
  Running r;
  ASSERT_TRUE(r.session);
  const auto folder = r.session->recording_folder;
  auto answer = finish_screen_recording(take_session_for_stop(*r.state), r.store, false);
  EXPECT_EQ(answer.error(), "Nothing was recorded.");
  EXPECT_FALSE(sfs::exists(folder));
  std::lock_guard lock(r.backup->mutex);
  EXPECT_TRUE(r.backup->recs.front().closed);
  EXPECT_TRUE(r.backup->recs.front().dropped);  // it holds no part
  EXPECT_FALSE(r.backup->recs.front().sha256);
}

TEST(RecordingFinish, APartFfprobeCannotReadIsLeftOutOfTheJoin) {
  Running r;
  ASSERT_TRUE(r.session);
  r.session->tools = ToolPaths{"/usr/bin/ffmpeg", "/usr/bin/ffprobe", ToolSource::downloaded};
  r.session->warn = [&](const std::string& w) {
    std::lock_guard lock(r.mutex);
    r.warnings.push_back(w);
  };
  r.write_part(1);  // not an MP4: what a killed part child leaves
  const auto second = r.session->recording_folder / "seg-2.mp4";
  process::Command make("/usr/bin/ffmpeg");
  make.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1",
             second.string()});
  make.std_in(process::Stdio::null);
  ASSERT_TRUE(process::run(std::move(make))->status.success());
  r.session->segments.push_back(second);
  auto answer = finish_screen_recording(take_session_for_stop(*r.state), r.store, false);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NEAR((*answer)["media"]["durationSeconds"].get<double>(), 1.0, 0.2);
  ASSERT_EQ(r.seen_warnings().size(), 1u);
  EXPECT_TRUE(r.seen_warnings()[0].starts_with("recording: part seg-1.mp4 left out (")) << r.seen_warnings()[0];
  std::lock_guard lock(r.backup->mutex);
  EXPECT_TRUE(r.backup->recs.front().closed);
  EXPECT_EQ(r.backup->recs.front().sha256, (*answer)["media"]["sha256"].get<std::string>());
}

// The screen's parts joined, the camera's not, on a disk with less room than the finish keeps:
// the camera's parts play, so they wait in the folder and become the project's camera at the
// next start instead of going with the folder.
TEST(RecordingFinish, CameraPartsAFullDiskCannotJoinWaitForTheNextStart) {
  Running r;
  ASSERT_TRUE(r.session);
  const auto project = r.dir.path() / kProject;
  testing::SmallFileSystem disk(project, 16u << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  const auto folder = r.session->recording_folder;
  sfs::create_directories(folder);
  const auto ffmpeg = r.dir.write("ffmpeg", "#!/bin/sh\ncase \"$*\" in *camera.mp4*) exit 1;; esac\nexec /usr/bin/ffmpeg \"$@\"\n",
                                  0755);
  r.session->tools = ToolPaths{ffmpeg, "/usr/bin/ffprobe", ToolSource::downloaded};
  ASSERT_TRUE(r.record_part(1));
  const auto camera = folder / "cam-1.mp4";
  r.session->camera_on = true;
  r.session->camera_parts = {camera};
  process::Command make("/usr/bin/ffmpeg");
  make.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1",
             camera.string()});
  make.std_in(process::Stdio::null);
  ASSERT_TRUE(process::run(std::move(make))->status.success());

  auto answer = finish_screen_recording(take_session_for_stop(*r.state), r.store, false);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["cameraMissing"], true);
  std::vector<sfs::path> left;
  std::error_code ec;
  for (const auto& entry : sfs::directory_iterator(folder, ec)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<sfs::path>{camera});

  UnfinishedRecordings unfinished;
  unfinished.pending.insert(kProject);
  auto taken = take_up_unfinished_recording(unfinished, r.store, ToolPaths{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"},
                                            nullptr, kProject, true);
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(*taken);
  EXPECT_FALSE((*taken)->recording);
  ASSERT_TRUE((*taken)->camera);
  EXPECT_NEAR((*taken)->camera->at("durationSeconds").get<double>(), 1.0, 0.2);
  EXPECT_FALSE(sfs::exists(folder));
}

// "axMissing" says whether the watcher worked, not whether its thread gave something back: a tree
// that never connects is as missing as no watcher at all.
TEST(RecordingFinish, AxMissingFollowsTheWatchersWorkingBit) {
  struct Case {
    const char* name;
    bool trusted_at_start;
    bool tree_answers;
    bool missing;
  };
  for (const Case c : {Case{"no watcher", false, true, true}, Case{"a bus that never answers", true, false, true},
                       Case{"a working watcher", true, true, false}}) {
    SCOPED_TRACE(c.name);
    auto made = std::make_shared<std::atomic<int>>(0);
    Running r({}, [&](RecorderBackends& b) {
      b.accessibility_trusted = [&c] { return c.trusted_at_start; };
      b.make_ax_tree = [made, answers = c.tree_answers]() -> std::unique_ptr<AxTree> {
        auto tree = std::make_unique<testing::ScriptedAxTree>();
        tree->answers = answers;
        ++*made;
        return tree;
      };
    });
    ASSERT_TRUE(r.session);
    r.session->tools = ToolPaths{"/usr/bin/ffmpeg", "/usr/bin/ffprobe", ToolSource::downloaded};
    ASSERT_TRUE(r.record_part(1));
    if (c.trusted_at_start) { ASSERT_TRUE(pellakin::testing::eventually([&] { return made->load() == 1; })); }
    if (!c.missing) { ASSERT_TRUE(pellakin::testing::eventually([&] { return r.session->ax_working->load(); })); }
    auto answer = finish_screen_recording(take_session_for_stop(*r.state), r.store, false);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["axMissing"], c.missing) << answer->dump();
    EXPECT_EQ((*answer)["ax"].is_object(), !c.missing) << answer->dump();
  }
}

TEST(RecordingFinish, ATrayStopDropsTheLastPressesAShortcutStopKeepsThem) {
  auto at = [](LogEvent::Kind kind, uint64_t t) { return LogEvent{.kind = kind, .t = t}; };
  using K = LogEvent::Kind;
  const std::vector<LogEvent> events{at(K::click, 8'000), at(K::click, 8'999), at(K::move, 9'500), at(K::key, 9'600),
                                     at(K::click, 10'000), at(K::scroll, 10'000), at(K::move, 10'001)};
  auto times = [](const std::vector<LogEvent>& kept) {
    std::vector<uint64_t> out;
    for (const auto& e : kept) out.push_back(e.t);
    return out;
  };
  // End at 10,000 ms of log time; the tray's stop keeps no press from 8,500 on.
  EXPECT_EQ(times(kept_events(events, 10'000, std::nullopt, 0, true)), (std::vector<uint64_t>{8'000, 9'500, 10'000}));
  EXPECT_EQ(times(kept_events(events, 10'000, std::nullopt, 0, false)),
            (std::vector<uint64_t>{8'000, 8'999, 9'500, 9'600, 10'000}));
  // An open gap and the ended pauses move the end back: 12,000 − (12,000 − 11,000) − 1,000.
  EXPECT_EQ(times(kept_events(events, 12'000, 11'000, 1'000, false)), times(kept_events(events, 10'000, std::nullopt, 0, false)));
}

}  // namespace scripted_control
}  // namespace
}  // namespace pellakin::desktop::video::capture
