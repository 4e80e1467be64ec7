#pragma once
// Test helper: the windows the window manager lists on an X display (_NET_CLIENT_LIST) of one
// process whose title matches, read with a few property requests (base/x11/x11_properties.hpp).
// A search of the whole window tree (xdotool's) asks the server about every window, thousands
// for a browser of fifty windows.
#include <string>
#include <vector>

namespace pellakin::desktop::testing {

// The windows' ids in decimal, as xdotool prints them; `title` is an extended regular expression
// matched without regard to case (xdotool's rule), against _NET_WM_NAME or else WM_NAME. Empty
// when the display cannot be opened.
std::vector<std::string> client_windows_of(const std::string& display, int pid, const std::string& title);

}  // namespace pellakin::desktop::testing
