#pragma once
// Finishing a recording: every recorder stopped, the parts joined into one MP4 in the project
// ("Tutorial recording", and "Tutorial camera" beside it), the backup record closed, and the
// answer the capture window builds the tutorial from.
#include <memory>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/video/capture/session_start.hpp"

namespace pellakin::desktop::video::capture {

inline constexpr uint64_t kTrimTailMs = 1500;

// The events that stay: none after the end, and with `trim_tail` no click, key or shortcut in
// the last 1500 ms before it.
std::vector<LogEvent> kept_events(std::vector<LogEvent> events, uint64_t end_ms, std::optional<uint64_t> gap_start,
                                  uint64_t log_paused_ms, bool trim_tail);

// Blocking; consumes the session.
Result<Json> finish_screen_recording(std::unique_ptr<CaptureSession> session, VideoStore& store, bool trim_tail);

}  // namespace pellakin::desktop::video::capture
