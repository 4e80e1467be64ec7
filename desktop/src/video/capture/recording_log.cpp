#include "desktop/src/video/capture/recording_log.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

namespace pellakin::desktop::video::capture {

Json log_event_json(const LogEvent& event) {
  Json out = Json::object();
  switch (event.kind) {
    case LogEvent::Kind::click:
      out["k"] = "click";
      out["t"] = event.t;
      out["x"] = event.x;
      out["y"] = event.y;
      out["b"] = event.button;
      break;
    case LogEvent::Kind::scroll:
      out["k"] = "scroll";
      out["t"] = event.t;
      out["x"] = event.x;
      out["y"] = event.y;
      break;
    case LogEvent::Kind::key:
      out["k"] = "key";
      out["t"] = event.t;
      break;
    case LogEvent::Kind::shortcut:
      out["k"] = "shortcut";
      out["t"] = event.t;
      out["name"] = event.text;
      break;
    case LogEvent::Kind::app:
      out["k"] = "app";
      out["t"] = event.t;
      out["app"] = event.text;
      break;
    case LogEvent::Kind::move:
      out["k"] = "move";
      out["t"] = event.t;
      out["x"] = event.x;
      out["y"] = event.y;
      if (event.cursor) out["c"] = *event.cursor;
      break;
  }
  return out;
}

RecordingClock steady_recording_clock(std::chrono::steady_clock::time_point start) {
  return [start] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  };
}

void pause_recording_log(RecordingLog& log, uint64_t clock_ms) {
  std::lock_guard lock(log.mutex);
  if (!log.paused_at) log.paused_at = clock_ms;
}

void resume_recording_log(RecordingLog& log, uint64_t clock_ms) {
  std::lock_guard lock(log.mutex);
  if (!log.paused_at) return;
  if (clock_ms > *log.paused_at) log.paused_ms += clock_ms - *log.paused_at;
  log.paused_at.reset();
}

}  // namespace pellakin::desktop::video::capture
