#pragma once
// Start at login. On macOS a LaunchAgent property list in the user's LaunchAgents folder (its
// presence is the preference; launchd reads it at the next login, nothing loads it now). On
// Linux the same preference is an XDG autostart entry in ~/.config/autostart.
#include <filesystem>
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::platform {

inline constexpr std::string_view kLoginItemLabel = "com.pellakin.app";

// "&", "<", ">" and '"' escaped, in that order.
std::string xml_escape(std::string_view text);

// The property list that starts `program_arguments` (the program first) at login.
std::string launch_agent_plist(const std::vector<std::string>& program_arguments);

// The autostart entry; its Exec line quotes every argument as the desktop-entry rules ask.
// Arguments holding control characters cannot be written there.
Result<std::string> autostart_entry(const std::vector<std::string>& program_arguments);

// Where this system keeps the login item below the home folder:
// Library/LaunchAgents/com.pellakin.app.plist, or .config/autostart/com.pellakin.app.desktop.
std::filesystem::path login_item_path(const std::filesystem::path& home);

// This system's text of the item.
Result<std::string> login_item_text(const std::vector<std::string>& program_arguments);

}  // namespace pellakin::platform
