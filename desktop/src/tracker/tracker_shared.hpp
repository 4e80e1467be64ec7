#pragma once
// What the tracker thread shares with the rest of the application: its folders and version,
// the clock, the one current copy of the time settings and the status the time pages show.
// The settings lock and the status lock are never held together, nor across a file write, a
// message or the database.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/time/zone_clock.hpp"
#include "desktop/src/tracker/time_settings.hpp"

namespace pellakin::desktop::tracker {

struct TrackerStatus {
  std::optional<int64_t> last_flush_ms;
  std::optional<std::string> error;  // "Time store error: {}"
  bool capturing = false;
  bool paused = false;
  bool present = false;
};

struct TrackerCallbacks {
  std::function<void(const std::string& title, const std::string& body)> notify_user;
  std::function<void()> sync_trigger;
  std::function<void()> status_changed;
};

struct TrackerShared {
  std::filesystem::path data_folder;
  std::string home_folder;
  std::string app_version;
  std::shared_ptr<time::SystemClock> clock;

  mutable std::mutex settings_mutex;
  TimeSettings settings;
  mutable std::mutex status_mutex;
  TrackerStatus status;
  // Serialises saves, so the file always ends with the last change made.
  std::mutex save_mutex;
};

TimeSettings time_settings_snapshot(const TrackerShared& shared);
TrackerStatus tracker_runtime_snapshot(const TrackerShared& shared);

}  // namespace pellakin::desktop::tracker
