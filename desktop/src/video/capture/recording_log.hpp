#pragma once
// The log a tutorial recording keeps beside the picture: clicks, scrolls, keys, shortcuts, app
// switches and pointer moves. Shared by the session, the input tap and the accessibility watcher
// under one lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/src/platform/ax_tree.hpp"
#include "desktop/src/video/capture/cursor.hpp"

namespace pellakin::desktop::video::capture {

inline constexpr std::size_t kRecordingLogCapacity = 150'000;

struct LogEvent {
  enum class Kind { click, scroll, key, shortcut, app, move };
  Kind kind = Kind::key;
  uint64_t t = 0;
  double x = 0;
  double y = 0;
  std::string button;               // click: "left", "right" or "other"
  std::string text;                 // shortcut: its name; app: the app's name
  std::optional<std::string> cursor;  // move: the pointer's new shape
};

// {"k":"click","t":…,"x":…,"y":…,"b":…} and its siblings, as the recording's metadata holds them.
Json log_event_json(const LogEvent& event);

using CaptureRect = platform::ScreenRect;

struct RecordingLog {
  std::mutex mutex;
  std::optional<uint64_t> paused_at;  // recording-clock ms the current pause began
  std::optional<uint64_t> last_move_time;
  std::optional<uint64_t> last_scroll_time;
  std::optional<std::pair<double, double>> last_pointer;
  std::vector<std::string> own_shortcut_names{"ctrl+option+R", "ctrl+option+P"};
  std::vector<LogEvent> events;
  std::vector<std::pair<CursorSignature, CursorKind>> cursor_table;
  std::optional<std::string> last_app_name;
  std::optional<std::string> current_cursor_name;
  std::optional<std::string> last_logged_cursor_name;
  CaptureRect rect;
  uint64_t paused_ms = 0;
  bool dropped = false;
};

// Whole milliseconds since the recording's start instant, not reduced by pauses. Injected so the
// recorders run on a scripted clock in tests.
using RecordingClock = std::function<uint64_t()>;
// The steady clock counted from `start`.
RecordingClock steady_recording_clock(std::chrono::steady_clock::time_point start);

// The time stamps the log writes: the recording clock less the pauses that have ended.
inline uint64_t log_time(uint64_t clock_ms, uint64_t paused_ms) {
  return clock_ms > paused_ms ? clock_ms - paused_ms : 0;
}

// Pausing and resuming as the session does it.
void pause_recording_log(RecordingLog& log, uint64_t clock_ms);
void resume_recording_log(RecordingLog& log, uint64_t clock_ms);

}  // namespace pellakin::desktop::video::capture
