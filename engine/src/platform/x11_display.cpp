#include "engine/src/platform/x11_display.hpp"

#include "engine/src/platform/mac_system.hpp"
#include "engine/src/platform/x11_system.hpp"

namespace pellakin::platform {
namespace {

XLibraries load_x_libraries() {
  XLibraries lib;
  void* X11 = x11::open_library("libX11.so.6");
  void* Xtst = x11::open_library("libXtst.so.6");
  void* Xss = x11::open_library("libXss.so.1");
  if (!X11 || !Xtst || !Xss) return lib;
  lib.loaded = PELLAKIN_X_BIND(lib, PK_X11_FUNCTIONS);
  return lib;
}

}  // namespace

const XLibraries& xl() {
  static const XLibraries lib = load_x_libraries();
  return lib;
}

std::shared_ptr<X11Connection> open_x11_connection() { return std::make_shared<X11Connection>(); }

std::vector<KeyCode> modifier_codes(Display* d, uint64_t flags) {
  std::vector<KeyCode> out;
  // cmd and ctrl both hold Control: this desktop's shortcuts live there.
  if (flags & (kCmdFlag | kCtrlFlag)) out.push_back(XKeysymToKeycode(d, XK_Control_L));
  if (flags & kAltFlag) out.push_back(XKeysymToKeycode(d, XK_Alt_L));
  if (flags & kShiftFlag) out.push_back(XKeysymToKeycode(d, XK_Shift_L));
  std::erase(out, KeyCode{0});
  return out;
}

void hold_modifiers(Display* d, const std::vector<KeyCode>& codes, bool down) {
  if (down) {
    for (KeyCode c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
  } else {
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  }
}

bool has_xtest(Display* d) {
  int event, error, major, minor;
  return XTestQueryExtension(d, &event, &error, &major, &minor);
}

}  // namespace pellakin::platform
