#pragma once
// Run events, window events, the second launch and the exit sequence.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/core/clock.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// When the tray window was last closed for losing focus; when the capture window was created,
// both on the monotonic clock (monotonic_ms): they must not move with the wall clock.
inline std::atomic<int64_t> g_tray_closed_at{0};
inline std::atomic<int64_t> g_capture_opened_at{0};

inline constexpr std::chrono::milliseconds kTrackerStopWait{1500};

RunVerdict run_event_handler(Shell& shell, const RunEvent& event);
void window_event_handler(Shell& shell, const std::string& label, const WindowEvent& event);
void on_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// Sends the named event without payload to the "tray" window, then to "capture"; a window that
// does not exist is skipped.
void emit_to_tray_and_capture(Shell& shell, const std::string& name);

// Stops the tracker (its answer awaited at most kTrackerStopWait), then the engine.
void run_exit_sequence(Shell& shell);

}  // namespace pellakin::desktop
