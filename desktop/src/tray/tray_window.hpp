#pragma once
// The tray window: a popover under the tray icon, made anew on each opening.
#include <optional>
#include <string>
#include <utility>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

inline constexpr const char* kTrayLabel = "tray";

// Where the window's top-left corner goes, in physical pixels: centred under the icon, kept 8
// points off the monitor's right edge and on screen, above the icon when it lies in the lower
// half. `window_w`/`window_h` are the outer size in physical pixels.
std::pair<int, int> tray_window_position(IconRect icon, const MonitorFacts& monitor, double window_w, double window_h);

// Main thread. Creates, places, shows and focuses the tray window on `tab` (as given).
void open_tray_window(Shell& shell, IconRect icon, const std::optional<std::string>& tab);

// Main thread. Brings the tray window forward on `tab` (one of the page's tab ids), opening it
// under the tray icon, or in the screen's top-right corner when there is no icon.
void open_tray_page(Shell& shell, const std::string& tab);

// Main thread. open_tray_page for one of the tabs "today", "focus", "tracking", "agents",
// "voice"; any other text does nothing, and so does a tray icon with no rectangle.
void goto_tab(Shell& shell, const std::string& tab);

}  // namespace pellakin::desktop
