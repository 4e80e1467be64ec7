#pragma once
// One sample of what the user has in front, reduced by the app's capture mode and the privacy
// rules before anything leaves this function. Runs on the tracker thread.
#include <cstdint>
#include <optional>

#include "desktop/src/platform/tracker_platform.hpp"
#include "desktop/src/tracker/activity_state.hpp"

namespace pellakin::desktop::tracker {

struct TimeStore;

// `store` is used only to keep a newly learned app category; `now_mono_ms` dates the cached
// automation answers.
std::optional<FrontSample> sample_frontmost(ActivityState& state, TrackerPlatform& platform, TimeStore* store,
                                            uint64_t now_mono_ms);

}  // namespace pellakin::desktop::tracker
