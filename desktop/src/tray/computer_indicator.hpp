#pragma once
// While an assistant operates this computer: a small bar at the top of the screen with its name,
// its actions and a Stop button, a line on the tray icon, and one notification per session.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

class CommandInputs;
inline constexpr const char* kIndicatorLabel = "computer-indicator";

// Brings the bar, the tray line and the notice in line with the engine's last status. Main
// thread; failures are logged and otherwise ignored.
void refresh_computer_indicator(Shell& shell);

// The tray line for an assistant's name: "● {} is using this computer", the name cut to 23
// characters and "…" past 24, "An assistant" when blank.
std::string computer_tray_line(std::string_view agent);

// Stores the line (none clears it) and redraws the tray icon's texts with the unread count.
void set_tray_computer_line(Shell& shell, std::optional<std::string> line);

// The bar's position in physical pixels: centred at the top of the primary monitor, 8 points
// down; none when the monitor is unknown.
std::optional<std::pair<int, int>> indicator_position(const MonitorFacts& monitor);

// The engine's refusal of an owner setting or of a folder in a native dialog; each returns once
// it is dismissed (a worker thread's call, never the main thread's).
void show_setting_refused_notice(Shell& shell, const std::string& text);
void show_folder_refused_notice(Shell& shell, const std::string& text);

// computer_stop_now, for the bar's Stop button.
Result<Json> computer_stop_now_command(const CommandInputs& in);

}  // namespace pellakin::desktop
