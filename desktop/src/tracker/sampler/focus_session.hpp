#pragma once
// The tracker's side of a focus session: it keeps the session whether tracking is on or off,
// hands it to the distraction watch while tracking runs, tells the user when the planned time is
// up and stores a completed session under its local day. All on the tracker thread.
#include <cstdint>
#include <string>

#include "desktop/src/time/store/time_db.hpp"
#include "desktop/src/tracker/distraction_watch.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"

namespace pellakin::desktop::time {
struct TimeStore;
}

namespace pellakin::desktop::tracker {

struct TrackerEngine;

void begin_focus(TrackerEngine& engine, uint32_t planned_min);
FocusOutcome end_focus(TrackerEngine& engine, bool completed);

// Tracking start and stop: the watch takes the running session over, and gives it back.
void focus_to_watch(TrackerEngine& engine);
void focus_from_watch(TrackerEngine& engine);

void show_focus_nudge(TrackerEngine& engine, const FocusNudge& nudge);
// "Focus time is up", at most once a session.
void focus_end_notice(TrackerEngine& engine);
// The notice when the planned end has passed on the steady line of the tracker's time, which
// counts a sleep (the monotonic job is then late) but no step of the wall clock.
void focus_end_check(TrackerEngine& engine, int64_t steady_ms);

// Appends [start, end, minutes, nudges] to the day's "focus:YYYYMMDD" list.
time::TimeResult<void> store_focus_session(time::TimeStore& store, uint32_t day, const int64_t (&record)[4]);

}  // namespace pellakin::desktop::tracker
