#pragma once
// Starting the tracker: its shared record and its thread; and the settings file it starts from,
// through which every change of the settings goes.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/core/result.hpp"
#include "desktop/src/platform/tracker_platform.hpp"
#include "desktop/src/time/zone_clock.hpp"
#include "desktop/src/tracker/time_settings.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"

namespace pellakin::desktop::tracker {

// Loads the settings, builds the shared record and starts the thread "tracker".
std::shared_ptr<TrackerHandle> tracker_start(const std::filesystem::path& data_folder, const std::string& home_folder,
                                             const std::string& app_version, TrackerCallbacks callbacks,
                                             std::shared_ptr<time::SystemClock> clock,
                                             std::shared_ptr<TrackerPlatform> platform);

// The settings file at start: defaults when it cannot be read; moved aside when it does not parse.
TimeSettings load_time_settings(const std::filesystem::path& data_folder);
void save_time_settings(TrackerShared& shared);
// What becomes of a change the settings file could not take: refused with the save's words (the
// settings stay as they were), or kept in force until the program ends (the save's failure logged).
enum class UnsavedChange { refuse, keep };
// Applies one change, saves, and tells the tracker.
Status update_time_settings(TrackerHandle& handle, const std::function<void(TimeSettings&)>& change,
                            UnsavedChange unsaved = UnsavedChange::refuse);

}  // namespace pellakin::desktop::tracker
