#include "desktop/testing/x_client_windows.hpp"

#include <regex>

#include <X11/Xlib.h>

#include "base/x11/x11_properties.hpp"
#include "desktop/src/platform/x11_error_guard.hpp"

namespace pellakin::desktop::testing {

std::vector<std::string> client_windows_of(const std::string& display, int pid, const std::string& title) {
  std::vector<std::string> out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  const std::regex pattern(title, std::regex::extended | std::regex::icase);
  {
    // A window may close between the list and the read of its properties.
    platform::IgnoredXErrors ignored(d, XSetErrorHandler, XSync);
    for (const auto w : x11::cardinal_property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
      const auto owner = x11::cardinal_property(d, w, "_NET_WM_PID", XA_CARDINAL);
      if (owner.size() == 1 && static_cast<long>(owner[0]) == pid &&
          std::regex_search(x11::window_title(d, w), pattern))
        out.push_back(std::to_string(w));
    }
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace pellakin::desktop::testing
