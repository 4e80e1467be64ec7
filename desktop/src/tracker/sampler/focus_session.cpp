#include "desktop/src/tracker/sampler/focus_session.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "desktop/src/log/log.hpp"
#include "desktop/src/time/service.hpp"
#include "desktop/src/tracker/sampler/tracker_engine.hpp"

namespace pellakin::desktop::tracker {
namespace {

void focus_status_changed(TrackerEngine& engine) {
  if (engine.callbacks.status_changed) engine.callbacks.status_changed();
}

void focus_notify(TrackerEngine& engine, const std::string& title, const std::string& body) {
  if (engine.callbacks.notify_user) engine.callbacks.notify_user(title, body);
}

// A completed session of at least a minute, written through the open store or one opened for it.
void keep_completed_session(TrackerEngine& engine, uint32_t day, const int64_t (&record)[4]) {
  const bool opened_here = !engine.store;
  if (opened_here && !tracker_store_open(engine)) {
    log::warn(log::kTracker, "focus session not stored: {}", "the time store could not be opened");
    return;
  }
  if (auto stored = store_focus_session(*engine.store, day, record); !stored)
    log::warn(log::kTracker, "focus session not stored: {}", stored.error().display());
  if (opened_here) tracker_store_close(engine);
}

}  // namespace

void begin_focus(TrackerEngine& engine, uint32_t planned_min) {
  const auto now = tracker_time(engine);
  engine.focus = {true, now.now_ms, now.steady_ms, now.awake_ms, planned_min, 0};
  engine.focus_end_notified = false;
  if (engine.activity) focus_on_tracker(engine.activity->watch, engine.focus.started_ms, planned_min, 0);
  add_job(engine.jobs, TrackerJobKind::focus_end, engine.mono_ms(), uint64_t{planned_min} * 60'000);
  focus_status_changed(engine);
}

FocusOutcome end_focus(TrackerEngine& engine, bool completed) {
  remove_job(engine.jobs, TrackerJobKind::focus_end);
  int64_t start = 0;
  const int64_t started_steady = engine.focus.started_steady_ms;
  const int64_t started_awake = engine.focus.started_awake_ms;
  uint32_t nudges = 0;
  if (engine.activity && engine.activity->watch.focus_on) {
    auto& watch = engine.activity->watch;
    start = watch.focus_started_ms;
    nudges = watch.focus_nudges;
    focus_off_tracker(watch);
  } else if (engine.focus.active) {
    start = engine.focus.started_ms;
    nudges = engine.focus.nudges;
  } else {
    return {};
  }
  engine.focus = {};
  engine.focus_end_notified = false;
  // The real time since the start: a step of the wall clock meanwhile adds or takes nothing. The
  // minutes focused leave a sleep out as well: a lid closed for the night is no focus.
  const auto now = tracker_time(engine);
  const int64_t elapsed = std::max<int64_t>(0, now.steady_ms - started_steady);
  const int64_t focused = std::clamp<int64_t>(now.awake_ms - started_awake, 0, elapsed);
  const uint64_t elapsed_min = static_cast<uint64_t>(focused) / 60'000;
  if (completed && focused >= 60'000) {
    const int64_t record[4] = {start, start + elapsed, static_cast<int64_t>(elapsed_min), nudges};
    keep_completed_session(engine, local_day_of(*engine.shared->clock, start), record);
  }
  focus_status_changed(engine);
  return {true, elapsed_min, nudges};
}

void focus_to_watch(TrackerEngine& engine) {
  if (engine.activity && engine.focus.active)
    focus_on_tracker(engine.activity->watch, engine.focus.started_ms, engine.focus.planned_min, engine.focus.nudges);
}

void focus_from_watch(TrackerEngine& engine) {
  if (engine.activity && engine.activity->watch.focus_on && engine.focus.active)
    engine.focus.nudges = engine.activity->watch.focus_nudges;
}

void show_focus_nudge(TrackerEngine& engine, const FocusNudge& nudge) {
  const auto [title, body] = focus_nudge_texts(nudge);
  focus_notify(engine, title, body);
}

void focus_end_notice(TrackerEngine& engine) {
  if (!engine.focus.active || engine.focus_end_notified) return;
  engine.focus_end_notified = true;
  focus_notify(engine, "Focus time is up",
               fmt::format("{} minutes done. Complete the session in the tray.", engine.focus.planned_min));
}

void focus_end_check(TrackerEngine& engine, int64_t steady_ms) {
  if (engine.focus.active && !engine.focus_end_notified &&
      steady_ms >= engine.focus.started_steady_ms + int64_t{engine.focus.planned_min} * 60'000)
    focus_end_notice(engine);
}

time::TimeResult<void> store_focus_session(time::TimeStore& store, uint32_t day, const int64_t (&record)[4]) {
  auto kept = time::focus_entries(store.connection, day);
  if (!kept) return std::unexpected(kept.error());
  std::string text = "[";
  for (const auto& entry : *kept) text += fmt::format("[{}],", fmt::join(entry, ","));
  text += fmt::format("[{},{},{},{}]]", record[0], record[1], record[2], record[3]);
  time::SampleAdds adds;
  adds.meta.emplace_back("focus:" + std::to_string(day), std::move(text));
  return time::add_sample(store, std::move(adds));
}

}  // namespace pellakin::desktop::tracker
