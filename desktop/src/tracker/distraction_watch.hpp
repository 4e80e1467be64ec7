#pragma once
// The distraction watch of a running focus session: how long the user has stayed on distracting
// apps and sites, and when that earns a nudge back. Pure bookkeeping on the tracker thread.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellakin::desktop::tracker {

struct DistractionWatch {
  bool streak = false;
  int64_t streak_start_ms = 0;
  bool nudged = false;
  int64_t last_nudge_ms = 0;
  std::vector<std::pair<std::string, int64_t>> per_name;  // in order of first appearance
  std::unordered_map<std::string, std::string> name_keys;
  int64_t nudge_after_ms = 0;  // 0 or less: the watch is off
  int64_t renudge_ms = 300'000;
  int64_t grace_ms = 60'000;
  int64_t last_tick_ms = 0;
  bool focus_on = false;
  int64_t focus_started_ms = 0;
  uint32_t focus_planned_min = 0;
  uint32_t focus_nudges = 0;
};

struct FocusNudge {
  std::string name;
  std::optional<std::string> key;
  uint64_t minutes = 0;
};

// Puts the watch in focus mode for a session started at `started_ms`.
void focus_on_tracker(DistractionWatch& watch, int64_t started_ms, uint32_t planned_min, uint32_t nudges);
// Back to off; the session's nudge count is the caller's to take first.
void focus_off_tracker(DistractionWatch& watch);
// One sample tick's accounting; a nudge when the streak has earned one.
std::optional<FocusNudge> account_focus(DistractionWatch& watch, int64_t now, bool distracting,
                                        const std::optional<std::string>& name, const std::optional<std::string>& key);
void reset_streak(DistractionWatch& watch);

// "Back to your focus" with its body, 0 minutes shown as 1.
std::pair<std::string, std::string> focus_nudge_texts(const FocusNudge& nudge);

}  // namespace pellakin::desktop::tracker
