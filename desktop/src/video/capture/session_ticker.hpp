#pragma once
// The running recording's ticker ("cv-tutorial-ticker"): twice a second it keeps the tray title,
// hides new private windows, cuts the recording into parts for the backup while the backup
// uploads, and stops the recording when the stream failed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/video/capture/session_start.hpp"
#include "desktop/src/video/capture/status.hpp"

namespace pellakin::desktop::video::capture {

inline constexpr std::string_view kCaptureLogTarget = "corvessa_desktop_lib::video::capture";
inline constexpr std::string_view kCaptureSessionLogTarget = "corvessa_desktop_lib::video::capture::session";
inline constexpr std::string_view kCaptureBackupLogTarget = "corvessa_desktop_lib::video::backup";

// "m:ss" below an hour, else "h:mm:ss".
std::string format_elapsed(uint64_t ms);
// "● REC 0:05" while recording, "❚❚ 0:05" while paused.
std::string recording_tray_title(const CaptureSession& session);

// Places finished part `k` (from 1) in the backup record as a hard link "part-NNNN.mp4".
void hand_part_to_backup(CaptureSession& session, std::size_t k);

struct CaptureLog {
  std::function<void(std::string_view target, const std::string&)> warn;
};

// Ends the current part and starts the next on the same stream; a failure stops all later cuts.
// Called with the slot's lock held.
void switch_recording_part(CaptureSession& session, const CaptureLog& log,
                           std::chrono::milliseconds wait = std::chrono::seconds(3));

// Whether the part check may cut now: recording, no camera, cuts allowed, a healthy stream, and a
// backup record the service accepted that is still open.
bool part_switch_due(CaptureSession& session, uint64_t part_ms);

struct TickerSettings {
  std::chrono::milliseconds tick{500};
  uint64_t part_ms = 60'000;
  std::chrono::milliseconds part_wait{std::chrono::seconds(3)};
  pid_t own_pid = 0;
};

struct TickerHooks {
  std::function<void(std::optional<std::string>)> set_title;  // none: no title
  std::function<void()> stop_recording;                       // the stop action, tail kept
  CaptureLog log;
};

// Runs until the slot no longer holds `own` (another session there counts as gone), or after
// it asked for a stop.
void capture_session(std::shared_ptr<CaptureState> state, const CaptureSession* own, TickerHooks hooks,
                     TickerSettings settings);

}  // namespace pellakin::desktop::video::capture
