#pragma once
// The one status the capture window and the tray poll: the phase, the time recorded without
// pauses, whether input logging works, the stream's first problem, the last outcome and the
// backup's progress.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json/json.hpp"
#include "desktop/src/video/capture/unfinished_recording.hpp"

namespace pellakin::desktop::video {
struct BackupState;
struct Rec;
}  // namespace pellakin::desktop::video

namespace pellakin::desktop::video::capture {

struct CaptureSession;

// The phase cell's values.
enum class CapturePhase : uint8_t { idle = 0, recording = 1, paused = 2, finishing = 3, starting = 4 };

struct OutcomeDone {
  Json record;
};
struct OutcomeFailed {
  std::string error;
};
using CaptureOutcome = std::variant<std::monostate, OutcomeDone, OutcomeFailed>;

// How long an outcome stays visible after its first read, so the tray and the capture window
// both see it.
inline constexpr uint64_t kOutcomeShownMs = 5000;

struct CaptureSlot {
  std::mutex mutex;
  std::unique_ptr<CaptureSession> session;
  CaptureOutcome outcome;
  std::optional<uint64_t> outcome_first_read_ms;
  void set_outcome(CaptureOutcome o) {
    outcome = std::move(o);
    outcome_first_read_ms.reset();
  }
};

struct CaptureState {
  CaptureSlot slot;
  std::atomic<uint8_t> phase{0};
  UnfinishedRecordings unfinished;
  std::function<uint64_t()> now_ms;  // monotonic; replaced by tests
  CaptureState();
  ~CaptureState();
};

// Milliseconds recorded without pauses at `now`.
uint64_t recorded_elapsed_ms(uint64_t now, std::optional<uint64_t> pause_marker, uint64_t paused_ms);

// The session's noted failure, taken from its stream when none is noted yet.
std::optional<std::string> note_stream_failure(CaptureSession& session);

Json backup_progress_json(const Rec& rec, const std::string& recording_id);

Json capture_state_json(CaptureState& state, BackupState* backup);

}  // namespace pellakin::desktop::video::capture
