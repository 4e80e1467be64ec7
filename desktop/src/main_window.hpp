#pragma once
// The main window: the service's web application, created on demand.
#include <optional>
#include <string>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

inline constexpr const char* kMainLabel = "main";

// Brings the main window forward, creating it at `url` or the dashboard; with a URL an existing
// window goes there.
void show_main_window(Shell& shell, const std::optional<std::string>& url = std::nullopt);

// A regular application with a Dock icon, or a menu-bar one.
void set_dock_visible(Shell& shell, bool visible);

}  // namespace pellakin::desktop
