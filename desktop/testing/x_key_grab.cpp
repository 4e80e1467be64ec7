#include "desktop/testing/x_key_grab.hpp"

#include <X11/Xlib.h>

#include <atomic>

namespace pellakin::desktop::testing {
namespace {

std::atomic<bool> refused{false};

int note_error(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) refused = true;
  return 0;
}

}  // namespace

bool ctrl_alt_key_is_free(const std::string& display, const std::string& key) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key.c_str()));
  const Window root = DefaultRootWindow(d);
  refused = false;
  auto* previous = XSetErrorHandler(note_error);
  XGrabKey(d, code, ControlMask | Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  const bool free = !refused;
  XUngrabKey(d, code, ControlMask | Mod1Mask, root);
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return free && code != 0;
}

}  // namespace pellakin::desktop::testing
