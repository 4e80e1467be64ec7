#pragma once
// What the tracker saw and the time database's writer has not written yet: the window and
// presence span versions and the system events, staged until the next write. Every version of
// one span carries the span's key; a newer version replaces an older one.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellakin::desktop::time {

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

// A window span lasts an hour at most; a longer one goes on under a new key.
inline constexpr int64_t kWindowSpanMaxMs = 3'600'000;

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

inline constexpr std::size_t kStagedSpanLimit = 20'000;
inline constexpr std::size_t kStagedEventLimit = 2'000;

// Versions waiting for the writer, with the rows the writer keeps open.
struct StagedActivity {
  std::map<uint64_t, WindowSpan> windows;
  std::map<uint64_t, PresenceSpan> presence;
  std::deque<PendingSysEvent> events;
  std::map<uint64_t, int64_t> window_rows;    // span key -> open window_event row
  std::map<uint64_t, int64_t> presence_rows;  // span key -> open presence row
  bool empty() const { return windows.empty() && presence.empty() && events.empty(); }
};

// Takes the pending versions into the staging. Over the limit the smallest keys go first, but
// never a key whose row is still open: dropping its last version would leave the row open.
void stage_pending_rows(StagedActivity& staged, std::vector<PendingRow> rows);
void record_sys_event(StagedActivity& staged, std::string kind, int64_t at_ms);

}  // namespace pellakin::desktop::time
