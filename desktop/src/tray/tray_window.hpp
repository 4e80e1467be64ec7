#pragma once
// The tray window: a popover under the tray icon, made anew on each opening.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

inline constexpr const char* kTrayLabel = "tray";

// The monitor holding the icon's centre, else the one nearest to it; the first (the primary) when
// none has a known size, and a default one when there is none.
MonitorFacts monitor_of_icon(const IconRect& icon, const std::vector<MonitorFacts>& monitors);

// Where the window's top-left corner goes, in physical pixels: centred under the icon, kept 8
// points off the monitor's right edge and inside the monitor, above the icon when it lies in the
// monitor's lower half. `window_w`/`window_h` are the outer size in physical pixels.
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
