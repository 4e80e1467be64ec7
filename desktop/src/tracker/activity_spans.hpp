#pragma once
// What the tracker saw but has not written yet: the growing window and presence spans, the row
// versions they produce, and the staging those versions wait in until the store writes them.
// Every version of one span carries the span's key; a newer version replaces an older one.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/src/time/zone_clock.hpp"

namespace pellakin::desktop::tracker {

// One sample of the frontmost activity.
struct FrontSample {
  std::string bundle_id;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> document;
  std::optional<std::string> host;
  std::optional<std::string> path;
  bool operator==(const FrontSample&) const = default;
};

struct WindowSpan {
  FrontSample sample;
  uint64_t key = 0;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool open = true;
};

struct PresenceSpan {
  std::string state;  // "active", "idle", "asleep", "locked", "paused"
  std::optional<std::string> cause;
  uint64_t key = 0;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool open = true;
};

using PendingRow = std::variant<WindowSpan, PresenceSpan>;

struct PendingSysEvent {
  std::string kind;
  int64_t at_ms = 0;
};

inline constexpr int64_t kWindowSpanMaxMs = 3'600'000;
inline constexpr std::size_t kStagedSpanLimit = 20'000;
inline constexpr std::size_t kStagedEventLimit = 2'000;

struct SpanLog {
  std::vector<PendingRow> pending;
  std::optional<WindowSpan> open_window;
  std::optional<PresenceSpan> open_presence;
  std::shared_ptr<time::SystemClock> zone_source;
  uint64_t next_key = 1;
};

// Versions waiting for the writer, with the rows the writer keeps open.
struct StagedActivity {
  std::map<uint64_t, WindowSpan> windows;
  std::map<uint64_t, PresenceSpan> presence;
  std::deque<PendingSysEvent> events;
  std::map<uint64_t, int64_t> window_rows;    // span key -> open window_event row
  std::map<uint64_t, int64_t> presence_rows;  // span key -> open presence row
  bool empty() const { return windows.empty() && presence.empty() && events.empty(); }
};

void begin_presence(SpanLog& spans, const std::string& state, std::optional<std::string> cause, int64_t at_ms);
void extend_open_spans(SpanLog& spans, int64_t now_ms);
void close_window_span(SpanLog& spans, int64_t now_ms);
void close_all_spans(SpanLog& spans, int64_t now_ms);
// Opens a window span for a new sample at `now_ms`.
void open_window_span(SpanLog& spans, FrontSample sample, int64_t now_ms);
bool presence_is_active(const SpanLog& spans);

// Takes the pending versions into the staging. Over the limit the smallest keys go first, but
// never a key whose row is still open: dropping its last version would leave the row open.
void stage_pending_rows(StagedActivity& staged, std::vector<PendingRow> rows);
void record_sys_event(StagedActivity& staged, std::string kind, int64_t at_ms);

}  // namespace pellakin::desktop::tracker
