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

// A browser's window as the X display shows it; it names the one accessible window to read.
struct WindowBounds {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowBounds&) const = default;
};
struct FrontWindowIdentity {
  std::string bundle_id;  // the known browser it belongs to
  int pid = 0;            // the process that owns the X window
  std::string title;
  std::optional<WindowBounds> bounds;  // on the screen
};

struct BrowserTabReading {
  bool bus = false;            // the accessibility bus answered
  bool window = false;         // the X window's accessible window was found
  bool address_field = false;  // and that window has an address field
  bool private_window = false;
  bool ordinary_window = false;  // found not private; neither flag: it cannot be told yet
  bool editing = false;        // the user is typing into the address field
  bool timed_out = false;      // the browser did not answer within the limit
  std::string address;         // the field's text as the browser shows it
};

// Every bus call of the read waits only for what is left of `limit_ms`; the address is read only
// from a window found not private.
BrowserTabReading atspi_read_front_tab(const FrontWindowIdentity& front, int limit_ms);

// org.a11y.Status IsEnabled: whether the desktop's toolkits expose their windows. None: no bus,
// or no answer within `timeout_ms`.
std::optional<bool> accessibility_switched_on(int timeout_ms = 1000);
bool switch_accessibility_on();

}  // namespace pellakin::desktop::platform
