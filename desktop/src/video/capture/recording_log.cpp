#include "desktop/src/video/capture/recording_log.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <span>

#include "base/record/record_fields.hpp"

namespace pellakin::desktop::video::capture {

namespace {

using EventField = record::Field<LogEvent>;

Json log_kind_word(const LogEvent& event) {
  switch (event.kind) {
    case LogEvent::Kind::click: return "click";
    case LogEvent::Kind::scroll: return "scroll";
    case LogEvent::Kind::key: return "key";
    case LogEvent::Kind::shortcut: return "shortcut";
    case LogEvent::Kind::app: return "app";
    case LogEvent::Kind::move: return "move";
  }
  return "key";
}

// One list per kind: each kind writes only the members it has.
constexpr EventField click_event_fields[] = {
    {"k", &log_kind_word}, {"t", &LogEvent::t}, {"x", &LogEvent::x}, {"y", &LogEvent::y}, {"b", &LogEvent::button}};
constexpr EventField scroll_event_fields[] = {
    {"k", &log_kind_word}, {"t", &LogEvent::t}, {"x", &LogEvent::x}, {"y", &LogEvent::y}};
constexpr EventField key_event_fields[] = {{"k", &log_kind_word}, {"t", &LogEvent::t}};
constexpr EventField shortcut_event_fields[] = {{"k", &log_kind_word}, {"t", &LogEvent::t}, {"name", &LogEvent::text}};
constexpr EventField app_event_fields[] = {{"k", &log_kind_word}, {"t", &LogEvent::t}, {"app", &LogEvent::text}};
constexpr EventField move_event_fields[] = {
    {"k", &log_kind_word}, {"t", &LogEvent::t}, {"x", &LogEvent::x}, {"y", &LogEvent::y},
    EventField{"c", &LogEvent::cursor}.or_left_out()};

std::span<const EventField> log_event_fields(LogEvent::Kind kind) {
  switch (kind) {
    case LogEvent::Kind::click: return click_event_fields;
    case LogEvent::Kind::scroll: return scroll_event_fields;
    case LogEvent::Kind::key: return key_event_fields;
    case LogEvent::Kind::shortcut: return shortcut_event_fields;
    case LogEvent::Kind::app: return app_event_fields;
    case LogEvent::Kind::move: return move_event_fields;
  }
  return key_event_fields;
}

}  // namespace

Json log_event_json(const LogEvent& event) { return record::to_json<LogEvent>(event, log_event_fields(event.kind)); }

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
