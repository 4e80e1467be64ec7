#pragma once
// One sample of what the user has in front, reduced by the app's capture mode and the privacy
// rules before anything leaves this function. Runs on the tracker thread.
#include <cstdint>
#include <functional>
#include <optional>

#include "desktop/src/platform/tracker_platform.hpp"
#include "desktop/src/tracker/activity_state.hpp"

namespace pellakin::desktop::time {
struct TimeStore;
}

namespace pellakin::desktop::tracker {


// `store` is used only to keep a newly learned app category; `now_mono_ms` dates the cached
// automation answers. A Stop waiting after the window step ends the sample with nothing, so a quit
// is not held up by a browser's answers (and not taken for a crash).
std::optional<FrontSample> sample_frontmost(ActivityState& state, TrackerPlatform& platform, time::TimeStore* store,
                                            uint64_t now_mono_ms, const std::function<bool()>& stop_waiting = {});

}  // namespace pellakin::desktop::tracker
