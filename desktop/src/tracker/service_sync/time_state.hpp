#pragma once
// The time concern's managed state: the tracker, the shared clock, the daily sync's record and
// wake-up, and the focus session. The service client and the saved session it talks through
// are the application's, handed in at start. Each record has its own lock.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/core/wake_signal.hpp"
#include "desktop/src/auth/session_store.hpp"
#include "desktop/src/service/service_client.hpp"
#include "desktop/src/store/state_files.hpp"
#include "desktop/src/time/zone_clock.hpp"
#include "desktop/src/tracker/service_sync/focus_sync.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"

namespace pellakin::desktop::tracker {

struct TimeState {
  std::filesystem::path data_dir;
  std::shared_ptr<ServiceClient> service;
  std::shared_ptr<SessionStore> session;

  std::shared_ptr<tracker::TrackerHandle> tracker;
  // The user's zone and the wall clock, shared by the tracker, the time commands and the sync.
  std::shared_ptr<time::SystemClock> clock;

  std::mutex sync_mutex;  // before the tracker's settings lock when both are taken
  SyncState sync_state;
  // Counts the sign-ins that started the record afresh (under sync_mutex): a pass answered for
  // an earlier session records nothing.
  uint64_t sync_session = 0;
  // Saves one at a time, so the last copy taken is the last one written.
  std::mutex sync_save_mutex;
  // The daily time sync's wake-up and its "push now" request, taken back when it wakes.
  WakeSignal time_sync_wake;
  std::atomic<bool> time_sync_now{false};
  // Set once the service refused the per-app and per-agent lists: they stay out for this run.
  std::atomic<bool> lean_day_payloads{false};

  FocusState focus;
};

}  // namespace pellakin::desktop::tracker
