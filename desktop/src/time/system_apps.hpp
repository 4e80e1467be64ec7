#pragma once
// System surfaces that take the front briefly (password prompts, the dock, notification
// panels): never sampled and never anyone's time.
#include <algorithm>
#include <array>
#include <string_view>

namespace pellakin::desktop::time {

inline constexpr std::array<std::string_view, 13> kSystemInterfaceApps = {
    "com.apple.SecurityAgent",       "com.apple.UserNotificationCenter",
    "com.apple.loginwindow",         "com.apple.coreservices.uiagent",
    "com.apple.Spotlight",           "com.apple.controlcenter",
    "com.apple.notificationcenterui", "com.apple.dock",
    "com.apple.WindowManager",       "com.apple.universalcontrol",
    "com.apple.accessibility.universalAccessAuthWarn", "com.apple.screencaptureui",
    "com.apple.systemuiserver"};

inline bool is_system_interface_app(std::string_view bundle_id) {
  return std::find(kSystemInterfaceApps.begin(), kSystemInterfaceApps.end(), bundle_id) != kSystemInterfaceApps.end();
}

}  // namespace pellakin::desktop::time
