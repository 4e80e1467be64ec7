#include "desktop/src/video/capture/session_ticker.hpp"
#include "desktop/src/video/capture/disk_room.hpp"

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "desktop/src/video/backup/backup_queue.hpp"
#include "desktop/src/video/capture/sources.hpp"

namespace pellakin::desktop::video::capture {
namespace {

void warn_to(const CaptureLog& log, std::string_view target, const std::string& text) {
  if (log.warn) log.warn(target, text);
}

// Waits for one of the stream's events in steps: `want` succeeds, a failure gives its text,
// anything else (or silence) gives `silent`.
Status wait_for_part_event(StreamEventChannel& events, StreamEvent::Kind want, std::chrono::milliseconds wait,
                           const char* silent) {
  for (;;) {
    auto e = wait_capture_event(events, wait);
    if (!e) return fail(silent);
    if (e->kind == want) return {};
    if (e->failure()) return std::unexpected(e->text);
    if (e->kind == StreamEvent::Kind::recording_started) continue;
    return fail(silent);
  }
}

void open_log_gap(RecordingLog& log, uint64_t t) {
  std::lock_guard lock(log.mutex);
  if (!log.paused_at) log.paused_at = t;
}

void close_log_gap(RecordingLog& log, uint64_t t) {
  std::lock_guard lock(log.mutex);
  if (log.paused_at) {
    log.paused_ms += t > *log.paused_at ? t - *log.paused_at : 0;
    log.paused_at.reset();
  }
}

}  // namespace

std::string format_elapsed(uint64_t ms) {
  const uint64_t s = ms / 1000;
  if (ms < 3'600'000) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string recording_tray_title(const CaptureSession& session) {
  return (session.pause_marker ? "\u275a\u275a " : "\u25cf REC ") + format_elapsed(session.active_ms());
}

void hand_part_to_backup(CaptureSession& session, std::size_t k) {
  if (k == 0 || k > session.segments.size() || !session.backup_id || !session.backup) return;
  const auto& file = session.segments[k - 1];
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(file, ec);
  if (ec || !std::filesystem::is_regular_file(status) || std::filesystem::file_size(file, ec) == 0 || ec) return;
  BackupState& backup = *session.backup;
  const std::string id = *session.backup_id;
  auto usable = [&](Rec* rec) { return rec && !rec->closed && !rec->dropped && rec->phase != BackupPhase::stopped; };
  {
    std::lock_guard lock(backup.mutex);
    if (!usable(find_rec(backup.recs, id))) return;
  }
  const auto folder = backup.folder / id;
  const std::string name = fmt::format("part-{:04}.mp4", k);
  const auto link = folder / name;
  std::filesystem::create_directories(folder, ec);
  if (!ec) std::filesystem::create_hard_link(file, link, ec);
  const uint64_t size = ec ? 0 : std::filesystem::file_size(link, ec);
  {
    std::lock_guard lock(backup.mutex);
    Rec* rec = find_rec(backup.recs, id);
    if (ec) {
      backup.note(BackupLogLevel::warn,
                  fmt::format("recording backup: part {} not kept ({}); backup let go", k, ec.message()));
      if (rec) {
        rec->closed = true;
        rec->dropped = true;
      }
    } else if (!usable(rec) || k > kMostBackupParts ||
               std::ranges::any_of(rec->parts, [&](const Part& p) { return p.index == k; })) {
      std::filesystem::remove(link, ec);
    } else {
      rec->parts.push_back(Part{static_cast<uint32_t>(k), name, size, std::nullopt, 0});
      std::ranges::stable_sort(rec->parts, {}, &Part::index);
    }
    backup.save_locked();
  }
  backup.wake.notify();
}

bool part_switch_due(CaptureSession& session, uint64_t part_ms) {
  if (session.pause_marker || session.camera_on || session.no_more_cuts || !session.stream) return false;
  if (note_stream_failure(session)) return false;
  if (!session.backup_id || !session.backup) return false;
  {
    std::lock_guard lock(session.backup->mutex);
    Rec* rec = find_rec(session.backup->recs, *session.backup_id);
    if (!rec || rec->phase != BackupPhase::accepted || rec->closed) return false;
  }
  const uint64_t active = session.active_ms();
  return active >= session.part_start && active - session.part_start >= part_ms;
}

void switch_recording_part(CaptureSession& session, const CaptureLog& log, std::chrono::milliseconds wait) {
  const std::size_t k = session.segments.size();
  const auto next = session.recording_folder / fmt::format("seg-{}.mp4", k + 1);
  const uint64_t t0 = session.clock_ms();
  open_log_gap(*session.log, t0);
  auto& stream = *session.stream;
  bool old_finished = false;
  bool old_still_recording = false;
  Status switched = [&]() -> Status {
    auto output = recording_output(next, session.hevc);
    if (!output) {
      old_still_recording = true;
      return std::unexpected(output.error());
    }
    if (auto removed = stream.stream->remove_output(); !removed) {
      old_still_recording = true;
      return removed;
    }
    if (auto ended = wait_for_part_event(*stream.events, StreamEvent::Kind::recording_finished, wait,
                                         "The recording part did not finish.");
        !ended)
      return ended;
    old_finished = true;
    if (auto added = stream.stream->add_output(*output); !added) return added;
    stream.output = *output;
    return wait_for_part_event(*stream.events, StreamEvent::Kind::recording_started, wait,
                               "The next recording part did not start.");
  }();
  if (switched) {
    session.segments.push_back(next);
    hand_part_to_backup(session, k);
  } else {
    warn_to(log, kCaptureSessionLogTarget,
            fmt::format("recording: part switch failed ({}); no more cuts", switched.error()));
    session.no_more_cuts = true;
    if (!old_still_recording) {
      if (old_finished) hand_part_to_backup(session, k);
      stop_stream_group(*session.stream->stream, session.stream_waits.completion);
      session.stream.reset();
      if (session.screen) {
        auto restarted = start_sc_stream(*session.screen, session.target, next, session.hevc, session.stream_waits);
        if (restarted) {
          session.stream = std::move(*restarted);
          session.segments.push_back(next);
        } else if (!session.problem) {
          session.problem = restarted.error();
        }
      } else if (!session.problem) {
        session.problem = kRecorderSilentText;
      }
    }
  }
  const uint64_t t1 = session.clock_ms();
  session.paused_ms += t1 > t0 ? t1 - t0 : 0;
  close_log_gap(*session.log, t1);
  session.part_start = session.active_ms();
}

void capture_session(std::shared_ptr<CaptureState> state, const CaptureSession* own, TickerHooks hooks,
                     TickerSettings settings) {
  const pid_t own_pid = settings.own_pid ? settings.own_pid : ::getpid();
  auto title = [&](std::optional<std::string> t) {
    if (hooks.set_title) hooks.set_title(std::move(t));
  };
  for (uint64_t n = 0;; ++n) {
    std::this_thread::sleep_for(settings.tick);
    if ((n + 1) % 4 == 0) {
      // The window scan lists windows without the slot's lock.
      ScreenCapture* screen = nullptr;
      std::vector<uint32_t> known;
      {
        std::lock_guard lock(state->slot.mutex);
        if (state->slot.session.get() != own) break;
        if (own->target.display) {
          screen = own->screen;
          known = own->target.excluded;
        }
      }
      if (screen) {
        Result<std::vector<uint32_t>> ids = [&]() -> Result<std::vector<uint32_t>> {
          auto content = shareable_content(*screen);
          if (!content) return std::unexpected(content.error());
          return excluded_windows(*content, known, own_pid);
        }();
        std::lock_guard lock(state->slot.mutex);
        if (state->slot.session.get() != own) break;
        auto& s = *state->slot.session;
        if (!ids) {
          warn_to(hooks.log, kCaptureLogTarget, fmt::format("recording: could not hide new windows: {}", ids.error()));
          // Unable to keep new private windows out: the recording must not go on showing them.
          if (!s.problem) s.problem = "recording: could not hide new windows: " + ids.error();
        } else if (*ids != s.target.excluded && s.stream) {
          s.target.excluded = *ids;
          s.target.filter.excluded = *ids;
          s.stream->stream->update_filter(s.target.filter, [](Status) {});
        }
      }
    }
    std::optional<std::string> problem;
    {
      std::lock_guard lock(state->slot.mutex);
      if (state->slot.session.get() != own) break;
      auto& s = *state->slot.session;
      if (n % 2 == 1 && part_switch_due(s, settings.part_ms)) switch_recording_part(s, hooks.log, settings.part_wait);
      // Stopped while the finish can still copy the parts into one file.
      if (!s.problem && s.stream && recording_disk_nearly_full(s.recording_folder))
        s.problem = std::string(kDiskFullStopText);
      problem = note_stream_failure(s);
      title(recording_tray_title(s));
    }
    if (problem) {
      if (hooks.stop_recording) hooks.stop_recording();
      break;
    }
  }
  title(std::nullopt);
}

}  // namespace pellakin::desktop::video::capture
