#include "desktop/src/tracker/distraction_watch.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace pellakin::desktop::tracker {
namespace {

// A stalled thread or an unreported sleep must not inflate one tick's share.
constexpr int64_t kMaxTickCreditMs = 15'000;

void end_streak(DistractionWatch& watch) {
  watch.streak = false;
  watch.nudged = false;
  watch.per_name.clear();
  watch.name_keys.clear();
}

}  // namespace

void focus_on_tracker(DistractionWatch& watch, int64_t started_ms, uint32_t planned_min, uint32_t nudges) {
  watch.focus_on = true;
  watch.focus_started_ms = started_ms;
  watch.focus_planned_min = planned_min;
  watch.focus_nudges = nudges;
  end_streak(watch);
  watch.nudge_after_ms = 30'000;
  watch.renudge_ms = 120'000;
}

void focus_off_tracker(DistractionWatch& watch) {
  watch.focus_on = false;
  watch.nudge_after_ms = 0;
  watch.renudge_ms = 300'000;
  end_streak(watch);
}

void reset_streak(DistractionWatch& watch) { end_streak(watch); }

std::optional<FocusNudge> account_focus(DistractionWatch& watch, int64_t now, bool distracting,
                                        const std::optional<std::string>& name, const std::optional<std::string>& key) {
  if (watch.nudge_after_ms <= 0) return std::nullopt;
  if (!distracting) {
    if (watch.streak && now - watch.last_tick_ms > watch.grace_ms) end_streak(watch);
    return std::nullopt;
  }
  if (!watch.streak) {
    watch.streak = true;
    watch.streak_start_ms = now;
    watch.per_name.clear();
    watch.name_keys.clear();
  }
  if (name) {
    const int64_t credit = std::clamp<int64_t>(now - watch.last_tick_ms, 0, kMaxTickCreditMs);
    auto it = std::find_if(watch.per_name.begin(), watch.per_name.end(), [&](const auto& e) { return e.first == *name; });
    if (it == watch.per_name.end()) watch.per_name.emplace_back(*name, credit);
    else it->second += credit;
    if (key) watch.name_keys[*name] = *key;
  }
  watch.last_tick_ms = now;
  const bool may_nudge = !watch.nudged || now - watch.last_nudge_ms >= watch.renudge_ms;
  if (!may_nudge || now - watch.streak_start_ms < watch.nudge_after_ms) return std::nullopt;
  watch.nudged = true;
  watch.last_nudge_ms = now;
  FocusNudge nudge;
  if (!watch.per_name.empty()) {
    // The first of the longest wins a tie.
    const auto* best = &watch.per_name.front();
    for (const auto& e : watch.per_name)
      if (e.second > best->second) best = &e;
    nudge.name = best->first;
  } else {
    nudge.name = name.value_or("distractions");
  }
  if (auto it = watch.name_keys.find(nudge.name); it != watch.name_keys.end()) nudge.key = it->second;
  nudge.minutes = static_cast<uint64_t>(now - watch.streak_start_ms) / 60'000;
  if (watch.focus_on) ++watch.focus_nudges;
  return nudge;
}

std::pair<std::string, std::string> focus_nudge_texts(const FocusNudge& nudge) {
  return {"Back to your focus", fmt::format("{} for {} min. Your focus session is still running.", nudge.name,
                                            std::max<uint64_t>(nudge.minutes, 1))};
}

}  // namespace pellakin::desktop::tracker
