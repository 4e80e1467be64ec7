#include "desktop/testing/x_client_windows.hpp"

#include <regex>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pellakin::desktop::testing {
namespace {

// A window may close between the list and the read of its properties: its BadWindow is no fault.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// The property's items (of 8 or 32 bits), empty when it is missing or of another type.
template <class T>
std::vector<T> property(Display* d, Window w, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<T> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 20, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data && actual == type) {
    // Xlib hands 32-bit items as longs.
    if (format == 32)
      for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<T>(reinterpret_cast<long*>(data)[i]));
    else if (format == 8)
      for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<T>(data[i]));
  }
  if (data) XFree(data);
  return out;
}

std::string title_of(Display* d, Window w) {
  auto text = property<char>(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
  if (text.empty()) text = property<char>(d, w, "WM_NAME", XA_STRING);
  return {text.begin(), text.end()};
}

}  // namespace

std::vector<std::string> client_windows_of(const std::string& display, int pid, const std::string& title) {
  std::vector<std::string> out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  auto* previous = XSetErrorHandler(ignore_error);
  const std::regex pattern(title, std::regex::extended | std::regex::icase);
  for (const auto w : property<Window>(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
    const auto owner = property<long>(d, w, "_NET_WM_PID", XA_CARDINAL);
    if (owner.size() == 1 && owner[0] == pid && std::regex_search(title_of(d, w), pattern))
      out.push_back(std::to_string(w));
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return out;
}

}  // namespace pellakin::desktop::testing
