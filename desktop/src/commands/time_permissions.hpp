#pragma once
// The Tracking tab's permission view: what the app may read of the window in front and of each
// known browser (`time_permissions`), and asking one browser for its permission
// (`time_ask_browser`).
#include <chrono>
#include <string>

#include "base/json/json.hpp"
#include "desktop/src/commands/hub.hpp"
#include "desktop/src/platform/tracker_platform.hpp"
#include "desktop/src/tracker/time_settings.hpp"

namespace pellakin::desktop {

// Never prompts: a browser that is not installed is not asked at all.
Json time_permissions_reply(TrackerPlatform& platform, const tracker::TimeSettings& settings);

// The wait between starting a closed browser and asking it.
inline constexpr std::chrono::milliseconds kBrowserStartWait{1500};

// A known browser only: started hidden when closed, then asked with a prompt allowed.
AutomationGrant ask_browser_permission(TrackerPlatform& platform, const std::string& bundle_id);

}  // namespace pellakin::desktop
