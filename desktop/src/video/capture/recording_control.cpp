#include "desktop/src/video/capture/recording_control.hpp"

#include <fmt/format.h>

#include "desktop/src/video/capture/session_ticker.hpp"

namespace pellakin::desktop::video::capture {

Status pause_or_resume(CaptureState& state, PauseAction action) {
  std::lock_guard lock(state.slot.mutex);
  if (!state.slot.session) return fail(kNoRecordingText);
  auto& s = *state.slot.session;
  const bool pause = action == PauseAction::pause || (action == PauseAction::toggle && !s.pause_marker);
  if (pause) {
    if (s.pause_marker) {
      state.phase.store(static_cast<uint8_t>(CapturePhase::paused));
      return {};
    }
    const uint64_t t = s.clock_ms();
    pause_recording_log(*s.log, t);
    s.pause_marker = t;
    stop_camera(s.camera);
    Status stopped;
    if (s.stream) {
      stopped = finish_capture_stream(*s.stream, s.stream_waits);
      s.stream.reset();
    }
    // Whatever the stop answered, the part is over: it goes to the backup and the phase follows
    // the session, so the status and the tray say paused.
    hand_part_to_backup(s, s.segments.size());
    state.phase.store(static_cast<uint8_t>(CapturePhase::paused));
    return stopped;
  }
  if (!s.pause_marker) {
    state.phase.store(static_cast<uint8_t>(CapturePhase::recording));
    return {};
  }
  const auto next = s.recording_folder / fmt::format("seg-{}.mp4", s.segments.size() + 1);
  if (!s.screen) return fail(kRecorderSilentText);
  auto stream = start_sc_stream(*s.screen, s.target, next, s.hevc, s.stream_waits);
  if (!stream) return std::unexpected(stream.error());
  const uint64_t t = s.clock_ms();
  s.paused_ms += t > *s.pause_marker ? t - *s.pause_marker : 0;
  s.pause_marker.reset();
  resume_recording_log(*s.log, t);
  s.stream.reset();
  s.stream = std::move(*stream);
  s.segments.push_back(next);
  s.part_start = s.active_ms();
  if (s.camera_on) {
    s.camera_parts.push_back(s.recording_folder / fmt::format("cam-{}.mp4", s.camera_parts.size() + 1));
    s.camera.reset();
    s.camera = start_camera(s.tools.ffmpeg, s.camera_parts.back(), s.warn);
  }
  state.phase.store(static_cast<uint8_t>(CapturePhase::recording));
  return {};
}

std::unique_ptr<CaptureSession> take_session_for_stop(CaptureState& state) {
  std::lock_guard lock(state.slot.mutex);
  if (!state.slot.session) return nullptr;
  auto out = std::move(state.slot.session);
  state.phase.store(static_cast<uint8_t>(CapturePhase::finishing));
  return out;
}

void keep_capture_outcome(CaptureState& state, CaptureOutcome outcome) {
  std::lock_guard lock(state.slot.mutex);
  state.slot.set_outcome(std::move(outcome));
  state.phase.store(static_cast<uint8_t>(CapturePhase::idle));
}

}  // namespace pellakin::desktop::video::capture
