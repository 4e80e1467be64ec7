#pragma once
// The time concern's start: its managed state on the application's data folder, service client
// and session, with the tracker running.
#include <memory>

#include "desktop/src/app/app_state.hpp"
#include "desktop/src/tracker/service_sync/time_state.hpp"

namespace pellakin::desktop {

// Reads the sync's record and starts the tracker.
std::shared_ptr<tracker::TimeState> start_time_state(const AppState& app, tracker::TrackerCallbacks callbacks);

}  // namespace pellakin::desktop
