#pragma once
// Pausing, resuming and taking a running recording out for its finish. Each holds the capture
// slot's lock for its whole body, so pauses, part switches and stops never interleave.
#include <memory>

#include "base/core/result.hpp"
#include "desktop/src/video/capture/session_start.hpp"
#include "desktop/src/video/capture/status.hpp"

namespace pellakin::desktop::video::capture {

inline constexpr const char* kNoRecordingText = "No recording is running.";

enum class PauseAction { resume = 0, pause = 1, toggle = 2 };

// Blocking. A pause ends the part (and the camera's) and hands it to the backup; a resume starts
// the next part, and the next camera part when the camera is on.
Status pause_or_resume(CaptureState& state, PauseAction action);

// The running session, taken out of the slot with the phase at finishing; none when none runs.
std::unique_ptr<CaptureSession> take_session_for_stop(CaptureState& state);

// Keeps a finished recording's outcome and returns the phase to idle.
void keep_capture_outcome(CaptureState& state, CaptureOutcome outcome);

}  // namespace pellakin::desktop::video::capture
