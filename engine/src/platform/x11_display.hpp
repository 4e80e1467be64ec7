#pragma once
// What the engine's X11 files share: Xlib's declarations, its functions called through the
// libraries opened on first use, the one display connection, and XTest's modifier keys, which
// the mouse and the keyboard both hold. Only those files include it: they stay out of the unity
// batches, since Xlib's macros (Status, None, True, ...) clash with the other files.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#undef Status  // Xlib's; the engine's own Status is meant below

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/x11/x_functions.hpp"

// The X libraries are opened when a display is first needed rather than linked: most runs of
// the engine (one per agent tool call) never touch the desktop and would pay for loading them.
#define PK_X11_FUNCTIONS(F)                                                                              \
  F(X11, XOpenDisplay) F(X11, XCloseDisplay) F(X11, XInternAtom) F(X11, XGetWindowProperty) F(X11, XFree) \
  F(X11, XGetClassHint) F(X11, XQueryTree) F(X11, XGetWindowAttributes) F(X11, XTranslateCoordinates)    \
  F(X11, XGetInputFocus) F(X11, XGetAtomName) F(X11, XKeysymToKeycode) F(X11, XSync) F(X11, XGetImage)   \
  F(X11, XQueryPointer) F(X11, XDisplayKeycodes) F(X11, XGetKeyboardMapping)                             \
  F(X11, XChangeKeyboardMapping) F(X11, XStringToKeysym) F(X11, XGrabKey) F(X11, XUngrabKey)             \
  F(X11, XSetErrorHandler) F(X11, XConnectionNumber) F(X11, XPending) F(X11, XNextEvent)                 \
  F(Xtst, XTestQueryExtension) F(Xtst, XTestFakeKeyEvent)                 \
  F(Xtst, XTestFakeButtonEvent) F(Xtst, XTestFakeMotionEvent) F(Xss, XScreenSaverQueryExtension)         \
  F(Xss, XScreenSaverAllocInfo) F(Xss, XScreenSaverQueryInfo)

namespace pellakin::platform {

PELLAKIN_X_TABLE(XLibraries, PK_X11_FUNCTIONS);

// The libraries, opened at the first call; not `loaded` where one of them is missing.
const XLibraries& xl();

}  // namespace pellakin::platform

// Below, every X call goes through the opened libraries.
#define XOpenDisplay (::pellakin::platform::xl().p_XOpenDisplay)
#define XCloseDisplay (::pellakin::platform::xl().p_XCloseDisplay)
#define XInternAtom (::pellakin::platform::xl().p_XInternAtom)
#define XGetWindowProperty (::pellakin::platform::xl().p_XGetWindowProperty)
#define XFree (::pellakin::platform::xl().p_XFree)
#define XGetClassHint (::pellakin::platform::xl().p_XGetClassHint)
#define XQueryTree (::pellakin::platform::xl().p_XQueryTree)
#define XGetWindowAttributes (::pellakin::platform::xl().p_XGetWindowAttributes)
#define XTranslateCoordinates (::pellakin::platform::xl().p_XTranslateCoordinates)
#define XGetInputFocus (::pellakin::platform::xl().p_XGetInputFocus)
#define XGetAtomName (::pellakin::platform::xl().p_XGetAtomName)
#define XKeysymToKeycode (::pellakin::platform::xl().p_XKeysymToKeycode)
#define XSync (::pellakin::platform::xl().p_XSync)
#define XGetImage (::pellakin::platform::xl().p_XGetImage)
#define XQueryPointer (::pellakin::platform::xl().p_XQueryPointer)
#define XDisplayKeycodes (::pellakin::platform::xl().p_XDisplayKeycodes)
#define XGetKeyboardMapping (::pellakin::platform::xl().p_XGetKeyboardMapping)
#define XChangeKeyboardMapping (::pellakin::platform::xl().p_XChangeKeyboardMapping)
#define XTestQueryExtension (::pellakin::platform::xl().p_XTestQueryExtension)
#define XTestFakeKeyEvent (::pellakin::platform::xl().p_XTestFakeKeyEvent)
#define XTestFakeButtonEvent (::pellakin::platform::xl().p_XTestFakeButtonEvent)
#define XTestFakeMotionEvent (::pellakin::platform::xl().p_XTestFakeMotionEvent)
#define XScreenSaverQueryExtension (::pellakin::platform::xl().p_XScreenSaverQueryExtension)
#define XScreenSaverAllocInfo (::pellakin::platform::xl().p_XScreenSaverAllocInfo)
#define XScreenSaverQueryInfo (::pellakin::platform::xl().p_XScreenSaverQueryInfo)
#define XStringToKeysym (::pellakin::platform::xl().p_XStringToKeysym)
#define XGrabKey (::pellakin::platform::xl().p_XGrabKey)
#define XUngrabKey (::pellakin::platform::xl().p_XUngrabKey)
#define XSetErrorHandler (::pellakin::platform::xl().p_XSetErrorHandler)
#define XConnectionNumber (::pellakin::platform::xl().p_XConnectionNumber)
#define XPending (::pellakin::platform::xl().p_XPending)
#define XNextEvent (::pellakin::platform::xl().p_XNextEvent)

#include "base/x11/x11_properties.hpp"

namespace pellakin::platform {

// Xlib is used from one thread at a time: every call takes the lock.
class X11Connection {
 public:
  ~X11Connection() {
    if (display_) XCloseDisplay(display_);
  }
  // The display, opened on first use; none without a server.
  Display* get() {
    if (!display_ && !tried_) {
      tried_ = true;
      if (xl().loaded) display_ = XOpenDisplay(nullptr);
    }
    return display_;
  }
  std::mutex lock;

 private:
  Display* display_ = nullptr;
  bool tried_ = false;
};

// XTest, which every synthetic event needs, is on the display.
bool has_xtest(Display* d);
// The key codes that hold the modifiers of `flags`.
std::vector<KeyCode> modifier_codes(Display* d, uint64_t flags);
void hold_modifiers(Display* d, const std::vector<KeyCode>& codes, bool down);

}  // namespace pellakin::platform
