#pragma once
// The main window: the service's web application, created on demand, and the process-wide
// values its handlers share.
#include <atomic>
#include <optional>
#include <string>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

inline constexpr const char* kMainLabel = "main";

// Brings the main window forward, creating it at `url` or the dashboard; with a URL an existing
// window goes there. Every http(s) target is watched by the load watchdog.
void show_main_window(Shell& shell, const std::optional<std::string>& url = std::nullopt);

// A regular application with a Dock icon, or a menu-bar one.
void set_dock_visible(Shell& shell, bool visible);

// The service's web address: the application state's, else the built-in one.
std::string main_service_url(Shell& shell);

// The last in-app page that finished loading in the main window; emptied when it is created.
std::optional<std::string> last_main_url();
void set_last_main_url(std::optional<std::string> url);

// Set while the main window shows the local load-failure page: its next http(s) navigation is
// watched again, and a reload takes it.
inline std::atomic<bool> g_main_shows_load_failure{false};

}  // namespace pellakin::desktop
