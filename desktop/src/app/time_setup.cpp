#include "desktop/src/app/time_setup.hpp"

#include "desktop/src/app/app_context.hpp"
#include "desktop/src/platform/browser_launcher.hpp"
#include "desktop/src/platform/tracker_platform.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "desktop/src/tracker/sampler/tracker_start.hpp"

namespace pellakin::desktop {

std::shared_ptr<tracker::TimeState> start_time_state(const AppState& app, tracker::TrackerCallbacks callbacks) {
  auto state = std::make_shared<tracker::TimeState>();
  state->data_dir = app.data_dir;
  state->service = app.service;
  state->session = app.session;
  state->clock = time::system_clock_new();
  // Before the tracker reads the browsers' entries: a launcher copy follows its system entry.
  sync_forced_accessibility_entries();
  state->tracker = tracker::tracker_start(app.data_dir, user_home_text(), kVersion, std::move(callbacks), state->clock,
                                          system_tracker_platform());
  state->sync_state = load_or_default<SyncState>(app.data_dir / "sync_state.json", read_sync_state);
  return state;
}

}  // namespace pellakin::desktop
