#include "desktop/src/video/capture/status.hpp"

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "desktop/src/video/backup/backup_queue.hpp"
#include "desktop/src/video/capture/disk_room.hpp"
#include "desktop/src/video/capture/session_start.hpp"

namespace pellakin::desktop::video::capture {

CaptureState::CaptureState() {
  now_ms = [] { return static_cast<uint64_t>(monotonic_ms()); };
}

CaptureState::~CaptureState() = default;

uint64_t recorded_elapsed_ms(uint64_t now, std::optional<uint64_t> pause_marker, uint64_t paused_ms) {
  const uint64_t current_pause = pause_marker && now > *pause_marker ? now - *pause_marker : 0;
  const uint64_t off = paused_ms + current_pause;
  return now > off ? now - off : 0;
}

std::optional<std::string> note_stream_failure(CaptureSession& session) {
  if (!session.problem && session.stream && session.stream->events) {
    session.problem = session.stream->events->first_failure();
    // A part's child that met a full or read-only disk says so in ffmpeg's words.
    if (session.problem && recording_disk_nearly_full(session.recording_folder))
      session.problem = std::string(kDiskFullStopText);
    else if (session.problem && recording_disk_read_only(session.recording_folder))
      session.problem = read_only_stop_text(session.active_ms());
  }
  return session.problem;
}

Json backup_progress_json(const Rec& rec, const std::string& recording_id) {
  uint64_t total = 0, sent = 0;
  bool all_uploaded = true;
  for (const auto& p : rec.parts) {
    total += p.size;
    if (p.file_id) {
      sent += p.size;
    } else {
      sent += std::min(p.size, p.sent_bytes);
      all_uploaded = false;
    }
  }
  std::string state;
  if (rec.finished) {
    state = "done";
    sent = total;
  } else if (rec.dropped || rec.phase == BackupPhase::stopped) {
    state = "off";
  } else if (rec.failures >= 2) {
    state = "retrying";
  } else if (rec.phase == BackupPhase::accepted && total > 0) {
    state = !all_uploaded || rec.closed ? "sending" : "current";
  } else {
    state = "waiting";
  }
  Json out = Json::object();
  out["fraction"] = rec.finished ? 1.0 : total == 0 ? 0.0 : static_cast<double>(sent) / static_cast<double>(total);
  out["recordingId"] = recording_id;
  out["sentBytes"] = sent;
  out["state"] = state;
  out["totalBytes"] = total;
  return out;
}

Json capture_state_json(CaptureState& state, BackupState* backup) {
  Json out = Json::object();
  std::string phase = "idle";
  uint64_t elapsed = 0;
  bool paused = false, events_ok = true;
  {
    std::lock_guard lock(state.slot.mutex);
    auto& slot = state.slot;
    if (slot.session) {
      auto& s = *slot.session;
      paused = s.pause_marker.has_value();
      phase = paused ? "paused" : "recording";
      elapsed = recorded_elapsed_ms(s.clock_ms(), s.pause_marker, s.paused_ms);
      events_ok = s.events_ok;
      const auto problem = note_stream_failure(s);
      out["problem"] = problem ? Json(*problem) : Json(nullptr);
    } else if (const auto cell = state.phase.load(); cell == 4 || cell == 3) {
      phase = cell == 4 ? "starting" : "finishing";
    } else if (!std::holds_alternative<std::monostate>(slot.outcome)) {
      const uint64_t now = state.now_ms();
      if (!slot.outcome_first_read_ms) slot.outcome_first_read_ms = now;
      if (now - *slot.outcome_first_read_ms >= kOutcomeShownMs) {
        slot.set_outcome(std::monostate{});
      } else if (const auto* done = std::get_if<OutcomeDone>(&slot.outcome)) {
        phase = "done";
        out["result"] = done->record;
      } else {
        phase = "failed";
        out["error"] = std::get<OutcomeFailed>(slot.outcome).error;
      }
    }
  }
  out["state"] = phase;
  out["elapsedMs"] = elapsed;
  out["paused"] = paused;
  out["eventsOk"] = events_ok;
  if (backup) {
    std::optional<std::string> id;
    {
      std::lock_guard lock(backup->current_mutex);
      id = backup->current_recording;
    }
    if (id) {
      std::lock_guard lock(backup->mutex);
      if (auto* rec = find_rec(backup->recs, *id)) out["backup"] = backup_progress_json(*rec, *id);
    }
  }
  return out;
}

}  // namespace pellakin::desktop::video::capture
