#pragma once
// The desktop's settings where the user acts on what the app asks for (accessibility, privacy,
// start-up apps), reached from the macOS settings addresses the commands and panes name.
#include <optional>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::desktop::platform {

// GNOME's settings panel for an "x-apple.systempreferences:" address; none for any other text.
std::optional<std::string_view> settings_panel_for_address(std::string_view address);

// gnome-control-center on that panel when installed, else the settings manager the desktop's
// menu lists (freedesktop category DesktopSettings); an error when there is none.
Status open_system_settings(std::string_view address);

}  // namespace pellakin::desktop::platform
