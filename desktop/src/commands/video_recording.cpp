#include "desktop/src/commands/video_recording.hpp"

#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/core/random.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/app/system_notifications.hpp"
#include "desktop/src/commands/bodies.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/video/capture/x11_capture_content.hpp"
#include "desktop/src/video/capture/x11_screen_capture.hpp"
#include "desktop/src/window/recording_confirm.hpp"
#include "desktop/src/tray/tray_menu.hpp"
#include "desktop/src/video/backup/backup_queue.hpp"
#include "desktop/src/video/capture/disk_room.hpp"
#include "desktop/src/video/capture/finish.hpp"
#include "desktop/src/video/capture/recording_control.hpp"
#include "desktop/src/video/capture/session_ticker.hpp"
#include "desktop/src/video/frame.hpp"
#include "desktop/src/video/tools.hpp"
#include "desktop/src/video/video_state.hpp"
#include "desktop/src/speech/transcribe_helpers.hpp"

namespace pellakin::desktop {
namespace {

namespace cap = video::capture;
using cap::CapturePhase;
using cap::CaptureState;

constexpr const char* kRecordShortcuts[] = {"ctrl+alt+r", "ctrl+alt+p"};

std::mutex timings_mutex;
RecordingTimings recording_timings;

RecordingTimings current_timings() {
  std::lock_guard lock(timings_mutex);
  return recording_timings;
}

void refresh_tray(Shell& shell) { refresh_tray_menu(shell.main_thread_link(), shell, true); }

void register_recording_hotkeys(Shell& shell, bool on) {
  auto link = shell.main_thread_link();
  (void)link->post([&shell, on] {
    for (const char* key : kRecordShortcuts) {
      if (!on) {
        shell.unregister_shortcut(key);
        continue;
      }
      if (auto ok = shell.register_shortcut(key); !ok)
        log::warn(cap::kCaptureLogTarget, "recording shortcut {} unavailable: {}", key, ok.error());
    }
  });
}

void capture_warn(std::string_view target, const std::string& text) { log::warn(target, "{}", text); }

// The status on the blocking pool.
rt::Task<Result<Json>> capture_status_task(std::shared_ptr<CaptureState> state,
                                           std::shared_ptr<video::BackupState> backup) {
  auto building = rt::run_blocking([state, backup]() -> Json { return cap::capture_state_json(*state, backup.get()); });
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(built.error());
  co_return std::move(*built);
}

// Opens the backup record of a new recording and makes it the one the status reports.
std::string begin_recording_backup(video::BackupState& backup, const std::string& project_id) {
  const std::string id = uuid_v4();
  {
    std::lock_guard lock(backup.mutex);
    if (!video::find_rec(backup.recs, id)) {
      video::Rec rec;
      rec.id = id;
      rec.project = project_id;
      rec.started_at = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
      backup.recs.push_back(std::move(rec));
    }
    backup.save_locked();
  }
  {
    std::lock_guard lock(backup.current_mutex);
    backup.current_recording = id;
  }
  backup.wake.notify();
  return id;
}

void drop_recording_backup(video::BackupState& backup, const std::string& id) {
  {
    std::lock_guard lock(backup.mutex);
    if (auto* rec = video::find_rec(backup.recs, id)) {
      rec->closed = true;
      rec->dropped = true;
    }
    backup.save_locked();
  }
  backup.wake.notify();
}

void start_ticker(Shell& shell, std::shared_ptr<CaptureState> state, const cap::CaptureSession* own) {
  const auto timings = current_timings();
  cap::TickerSettings settings;
  settings.tick = std::chrono::milliseconds(timings.tick_ms);
  settings.part_ms = timings.part_ms;
  settings.part_wait = std::chrono::milliseconds(timings.part_wait_ms);
  cap::TickerHooks hooks;
  auto link = shell.main_thread_link();
  Shell* shell_ptr = &shell;
  hooks.set_title = [link, shell_ptr](std::optional<std::string> title) {
    (void)link->post([shell_ptr, title = std::move(title)] { shell_ptr->set_tray_title(title.value_or("")); });
  };
  hooks.stop_recording = [link, shell_ptr] {
    (void)link->post([shell_ptr] { spawn_recording_hotkey_action(*shell_ptr, false); });
  };
  hooks.log.warn = capture_warn;
  try {
    std::thread ticker([state = std::move(state), own, hooks = std::move(hooks), settings]() mutable {
      // Linux keeps 15 bytes of a thread's name.
      pthread_setname_np(pthread_self(), "cv-tutorial-tic");
      cap::capture_session(std::move(state), own, std::move(hooks), settings);
    });
    ticker.detach();
  } catch (const std::system_error& e) {
    log::warn(cap::kCaptureLogTarget, "recording ticker not started: {}", e.what());
  }
}

// Told once, in the log and as a notification.
void tell_taken_up(Shell& shell, const cap::TakenUp& taken) {
  auto [title, body] = cap::taken_up_notice(taken);
  log::warn(cap::kCaptureLogTarget, "{}: {}", title, body);
  (void)shell.main_thread_link()->post(
      [&shell, title = std::move(title), body = std::move(body)] { show_notification(shell, title, body); });
}

rt::Task<void> take_up_unfinished_task(Shell* shell, std::shared_ptr<CaptureState> state,
                                       std::shared_ptr<video::VideoState> video,
                                       std::shared_ptr<video::BackupState> backup, std::filesystem::path data_dir,
                                       std::vector<std::string> projects) {
  auto taking = rt::run_blocking([=] {
    std::vector<cap::TakenUp> out;
    auto tools = video::ensure_ffmpeg(data_dir, *video);
    if (!tools) {
      log::warn(cap::kCaptureLogTarget, "recordings cut short are kept for later: {}", tools.error());
      return out;
    }
    for (const auto& id : projects) {
      auto taken = cap::take_up_unfinished_recording(state->unfinished, *video->media_store, *tools, backup.get(), id,
                                                     true);
      if (!taken) log::warn(cap::kCaptureLogTarget, "a recording cut short is kept for later: {}", taken.error());
      if (!taken || !*taken) continue;
      if ((*taken)->kept)
        log::warn(cap::kCaptureLogTarget, "the camera of a recording cut short is kept for later: {}", *(*taken)->kept);
      out.push_back(std::move(**taken));
    }
    return out;
  });
  auto taken = co_await std::move(taking);
  if (!taken) co_return;
  for (const auto& t : *taken) tell_taken_up(*shell, t);
}

struct StartPackage {
  cap::SourceArg source;
  std::string project_id;
  bool mic = false, system = false, camera = false, hevc = false;
  video::ToolPaths tools;
  std::optional<std::string> recording_id;
  std::shared_ptr<video::BackupState> backup;
  std::shared_ptr<video::VideoState> video;
};

Result<std::unique_ptr<cap::CaptureSession>> start_task(const StartPackage& p) {
  std::shared_ptr<cap::ScreenCapture> screen = video::capture::make_x11_screen_capture(p.tools.ffmpeg);
  auto backends = video::capture::x11_recorder_backends(*screen);
  backends.warn = [](const std::string& text) { log::warn(cap::kCaptureSessionLogTarget, "{}", text); };
  backends.info = [](const std::string& text) { log::info(cap::kCaptureSessionLogTarget, "{}", text); };
  auto session = cap::start_screen_recording(backends, *p.video->media_store, p.tools, p.project_id, p.source, p.mic,
                                             p.system, p.camera, p.hevc, Json());
  if (!session) {
    if (auto project = video::project_dir(*p.video->media_store, p.project_id)) {
      std::error_code ec;
      std::filesystem::remove_all(*project / "recording", ec);
    }
    return std::unexpected(session.error());
  }
  (*session)->screen_keep = std::move(screen);
  (*session)->backup_id = p.recording_id;
  (*session)->backup = p.backup;
  return session;
}

rt::Task<void> finish_recording_task(Shell* shell, std::shared_ptr<CaptureState> state,
                                     std::shared_ptr<video::VideoState> video, std::unique_ptr<cap::CaptureSession> s,
                                     bool trim_tail) {
  const bool disk_stop = s && s->problem == cap::kDiskFullStopText;
  // Its words say when it stopped; the finish, which cannot write there either, only adds the
  // system's.
  const std::optional<std::string> read_only_stop =
      s && s->problem && cap::is_read_only_stop(*s->problem) ? s->problem : std::nullopt;
  auto holder = std::make_shared<std::unique_ptr<cap::CaptureSession>>(std::move(s));
  auto finishing = rt::run_blocking([holder, video, trim_tail]() {
    return cap::finish_screen_recording(std::move(*holder), *video->media_store, trim_tail);
  });
  auto finished = co_await std::move(finishing);
  if (!finished && read_only_stop) finished = std::unexpected(*read_only_stop);
  // A full or read-only disk is told whether or not the page is there to show it.
  std::optional<std::string> told;
  if (read_only_stop)
    told = *read_only_stop;
  else if (finished ? disk_stop
                    : finished.error() == cap::kDiskFullKeptText || finished.error() == cap::kReadOnlyKeptText)
    told = finished ? std::string(cap::kDiskFullStopText) : finished.error();
  if (told)
    (void)shell->main_thread_link()->post([shell, body = *told] { show_notification(*shell, "Recording stopped", body); });
  if (finished)
    cap::keep_capture_outcome(*state, cap::OutcomeDone{std::move(*finished)});
  else
    cap::keep_capture_outcome(*state, cap::OutcomeFailed{finished.error()});
  refresh_tray(*shell);
  (void)shell->main_thread_link()->post([shell] {
    if (shell->has_window("main")) shell->show_window("main");
  });
}

// Takes the running recording for its finish; false when none ran.
bool stop_recording(Shell& shell, bool trim_tail) {
  auto state = shell.managed().get<CaptureState>();
  auto video = shell.managed().get<video::VideoState>();
  if (!state || !video) return false;
  auto session = cap::take_session_for_stop(*state);
  if (!session) return false;
  register_recording_hotkeys(shell, false);
  refresh_tray(shell);
  rt::spawn(finish_recording_task(&shell, state, video, std::move(session), trim_tail));
  return true;
}

rt::Task<Status> pause_or_resume_task(std::shared_ptr<CaptureState> state, cap::PauseAction action) {
  auto running = rt::run_blocking([state, action] { return cap::pause_or_resume(*state, action); });
  Status done = co_await std::move(running);
  co_return done;
}

rt::Task<void> pause_resume_task(Shell* shell, std::shared_ptr<CaptureState> state) {
  auto acting = pause_or_resume_task(state, cap::PauseAction::toggle);
  auto acted = co_await std::move(acting);
  if (!acted) log::warn(cap::kCaptureLogTarget, "recording pause/resume: {}", acted.error());
  refresh_tray(*shell);
}

}  // namespace

rt::Task<Result<Json>> video_capture_start_command(CommandInputs in) {
  auto state = in.state<CaptureState>();
  auto video_state = in.state<video::VideoState>();
  auto app = in.state<AppState>();
  Shell& shell = in.shell();
  StartPackage p;
  p.project_id = in.text("projectId");
  if (!video::is_uuid(p.project_id)) co_return std::unexpected(std::string("invalid id"));
  auto source = cap::read_source_arg(in.value("source"));
  if (!source || (source->kind != "display" && source->kind != "window" && source->kind != "area"))
    co_return std::unexpected(std::string("invalid source"));
  p.source = *source;
  p.mic = in.flag("mic");
  p.system = in.flag("system");
  p.camera = in.flag("camera");
  p.hevc = in.flag("hevc");
  auto checking = rt::run_blocking(
      [] { return video::capture::live_capture_permission("screen") == video::capture::PermissionState::granted; });
  auto allowed = co_await std::move(checking);
  if (!allowed) co_return std::unexpected(allowed.error());
  if (!*allowed)
    co_return std::unexpected(std::string(
        "Corvessa may not record the screen yet. Allow screen recording in your desktop's settings, then quit and "
        "reopen the app."));
  uint8_t idle = 0;
  if (!state->phase.compare_exchange_strong(idle, static_cast<uint8_t>(CapturePhase::starting)))
    co_return std::unexpected(std::string("A recording is already running."));
  const auto kind = source->kind == "window" ? RecordingSourceKind::window
                    : source->kind == "area" ? RecordingSourceKind::area
                                             : RecordingSourceKind::display;
  auto confirming = confirm_recording(shell, ScreenRecordingSubject{kind, p.mic, p.system, p.camera});
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) {
    state->phase.store(0);
    co_return std::unexpected(confirmed.error());
  }
  p.backup = in.state<video::BackupState>();
  if (p.backup) p.recording_id = begin_recording_backup(*p.backup, p.project_id);
  p.video = video_state;
  auto fail_start = [&](std::string text) -> Result<Json> {
    if (p.backup && p.recording_id) drop_recording_backup(*p.backup, *p.recording_id);
    state->phase.store(0);
    return std::unexpected(std::move(text));
  };
  auto finding = rt::run_blocking([app, video_state] { return video::ensure_ffmpeg(app->data_dir, *video_state); });
  auto tools = co_await std::move(finding);
  if (!tools) co_return fail_start(tools.error());
  p.tools = *tools;
  // What an earlier recording of this project left becomes its recording before the new one
  // empties the folder (the new one's backup record, still open, is not its record).
  auto taking = rt::run_blocking([state, video_state, tools = p.tools, backup = p.backup, id = p.project_id] {
    return cap::take_up_unfinished_recording(state->unfinished, *video_state->media_store, tools, backup.get(), id,
                                             false);
  });
  auto taken = co_await std::move(taking);
  if (!taken) co_return fail_start(taken.error());
  if (*taken) tell_taken_up(shell, **taken);
  // The camera's parts still wait in the folder the new recording would empty.
  if (*taken && (*taken)->kept) co_return fail_start(*(*taken)->kept);
  auto starting = rt::run_blocking([p] { return start_task(p); });
  auto started = co_await std::move(starting);
  if (!started) co_return fail_start(started.error());
  const cap::CaptureSession* own = started->get();
  {
    std::lock_guard lock(state->slot.mutex);
    state->slot.set_outcome(std::monostate{});
    // A session still in the slot is stopped as a whole, never left running.
    auto old = std::move(state->slot.session);
    state->slot.session = std::move(*started);
    state->phase.store(static_cast<uint8_t>(CapturePhase::recording));
    if (old) {
      auto ending = std::move(old);
      std::thread([s = std::move(ending)]() mutable { s.reset(); }).detach();
    }
  }
  register_recording_hotkeys(shell, true);
  refresh_tray(shell);
  start_ticker(shell, state, own);
  auto status = co_await capture_status_task(state, in.state<video::BackupState>());
  // The recording runs whatever the status step did.
  if (!status) co_return Json{{"elapsedMs", 0}, {"eventsOk", true}, {"paused", false}, {"problem", nullptr}, {"state", "recording"}};
  co_return std::move(*status);
}

rt::Task<Result<Json>> video_capture_stop_command(CommandInputs in) {
  auto state = in.state<CaptureState>();
  const auto action = in.text("action");
  if (action == "stop") {
    (void)stop_recording(in.shell(), false);
  } else if (action == "pause" || action == "resume") {
    auto acting = pause_or_resume_task(state, action == "pause" ? cap::PauseAction::pause : cap::PauseAction::resume);
    auto acted = co_await std::move(acting);
    if (!acted) co_return std::unexpected(acted.error());
    refresh_tray(in.shell());
  } else {
    co_return std::unexpected(std::string("invalid action"));
  }
  co_return co_await capture_status_task(state, in.state<video::BackupState>());
}

void set_recording_timings(RecordingTimings timings) {
  std::lock_guard lock(timings_mutex);
  recording_timings = timings;
}

// test seam
void set_recording_timings_from_flags(const std::vector<std::string>& args) {
  RecordingTimings timings;
  if (auto part = speech::flag_value(args, "--recording-part-ms")) timings.part_ms = std::stoull(*part);
  if (auto tick = speech::flag_value(args, "--recording-tick-ms")) timings.tick_ms = std::stoull(*tick);
  if (auto wait = speech::flag_value(args, "--recording-part-wait-ms")) timings.part_wait_ms = std::stoull(*wait);
  set_recording_timings(timings);
}

void spawn_recording_hotkey_action(Shell& shell, bool trim_tail) {
  Shell* s = &shell;
  // Taking the session locks the slot, which a part switch may hold for seconds: off the main thread.
  rt::spawn([](Shell* shell, bool trim) -> rt::Task<void> {
    auto taking = rt::run_blocking([shell, trim] { return stop_recording(*shell, trim); });
    (void)co_await std::move(taking);
  }(s, trim_tail));
}

void spawn_pause_resume(Shell& shell) {
  auto state = shell.managed().get<CaptureState>();
  if (!state) return;
  rt::spawn(pause_resume_task(&shell, std::move(state)));
}

void take_up_unfinished_recordings(Shell& shell) {
  auto state = shell.managed().get<CaptureState>();
  auto video = shell.managed().get<video::VideoState>();
  auto app = shell.managed().get<AppState>();
  if (!state || !video || !app) return;
  std::vector<std::string> projects = video::capture::projects_with_unfinished_recordings(*video->media_store);
  if (projects.empty()) return;
  {
    std::lock_guard lock(state->unfinished.mutex);
    state->unfinished.pending.insert(projects.begin(), projects.end());
  }
  rt::spawn(take_up_unfinished_task(&shell, std::move(state), std::move(video), shell.managed().get<video::BackupState>(),
                                    app->data_dir, std::move(projects)));
}

rt::Task<Result<Json>> video_capture_status_command(CommandInputs in) {
  return capture_status_task(in.state<CaptureState>(), in.state<video::BackupState>());
}

}  // namespace pellakin::desktop
