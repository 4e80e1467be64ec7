#pragma once
// A browser's front window as the accessibility bus shows it: its address field and whether it
// is a private one. Chromium-family browsers put their window there when the desktop's
// accessibility is on, and their address bar only when started with
// --force-renderer-accessibility. The reading runs in the accessibility reader process, which
// owns the AT-SPI client library (accessibility_reader.hpp has the program's side of it); the
// status calls are plain D-Bus calls on the session bus.
#include <optional>
#include <string>
#include <vector>

namespace pellakin::desktop::platform {

struct BrowserTabReading {
  bool bus = false;            // the accessibility bus answered
  bool window = false;         // one of the browser's processes has a window on it
  bool address_field = false;  // and that window an address field
  bool private_window = false;
  bool editing = false;        // the user is typing into the address field
  bool timed_out = false;      // the browser did not answer within the limit
  std::string address;         // the field's text as the browser shows it
};

// `pids`: the processes that own the browser's X windows; `front_title`: its front X window's
// title, which names the accessible window to read when none of its windows is the active one.
BrowserTabReading atspi_read_front_tab(const std::vector<int>& pids, const std::string& front_title, int limit_ms);

// org.a11y.Status IsEnabled: whether the desktop's toolkits expose their windows. None: no bus.
std::optional<bool> accessibility_switched_on();
bool switch_accessibility_on();

}  // namespace pellakin::desktop::platform
