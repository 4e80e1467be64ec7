#pragma once
// Which on-screen windows a recording keeps out of the picture and never reads: the app's own,
// password managers and private browser windows. Pure; callable from any thread.
#include <cstdint>
#include <string>

namespace pellakin::desktop::platform {

struct WindowDescription {
  std::string app_name;   // empty without an owning application
  std::string bundle_id;  // on Linux the application id, else the lower-cased WM_CLASS class
  std::string title;
  uint32_t number = 0;
  int32_t pid = -1;
};

enum class WindowPrivacy { own = 0, password_manager = 1, private_browsing = 2, ordinary = 3 };

WindowPrivacy window_privacy(const WindowDescription& window, int32_t own_pid);

// Whether the window's application is one of the known browsers.
bool is_browser_window(const WindowDescription& window);

// The name of an application as the X11 back ends see it: the WM_CLASS class with "-" read as a
// space ("Google-chrome" -> "Google chrome").
std::string app_name_from_wm_class(std::string_view wm_class);

}  // namespace pellakin::desktop::platform
