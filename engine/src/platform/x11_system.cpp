#include "engine/src/platform/x11_system.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <unistd.h>
#undef Status  // Xlib's; the engine's own Status is meant below

#include <dlfcn.h>
#include "base/x11/x_functions.hpp"
#include <fcntl.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "base/text/utf8.hpp"
#include "engine/src/platform/keyboard_layout.hpp"
#include "engine/src/platform/lsappinfo.hpp"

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
namespace {

PELLAKIN_X_TABLE(XLibraries, PK_X11_FUNCTIONS);

XLibraries load_x_libraries() {
  XLibraries lib;
  void* X11 = x11::open_library("libX11.so.6");
  void* Xtst = x11::open_library("libXtst.so.6");
  void* Xss = x11::open_library("libXss.so.1");
  if (!X11 || !Xtst || !Xss) return lib;
  lib.loaded = PELLAKIN_X_BIND(lib, PK_X11_FUNCTIONS);
  return lib;
}

const XLibraries& xl() {
  static const XLibraries lib = load_x_libraries();
  return lib;
}

}  // namespace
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

std::shared_ptr<X11Connection> open_x11_connection() { return std::make_shared<X11Connection>(); }

namespace {

constexpr std::string_view kNoFrontApp = "cannot tell which app is in front";

Atom x_atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

std::vector<unsigned long> x_cardinals(Display* d, Window w, const char* name, Atom type) {
  return x11::cardinal_property(d, w, name, type);
}

std::string x_text(Display* d, Window w, const char* name, Atom type) { return x11::text_property(d, w, name, type); }

x11::WindowClass x_class(Display* d, Window w) { return x11::window_class(d, w); }

std::string x_title(Display* d, Window w) {
  std::string title = x11::window_title(d, w);
  return text::is_valid_utf8(title) ? title : std::string();
}

// The client window at or below `w` that carries WM_CLASS (the input focus may sit on a child,
// a frame of the window manager holds the client).
Window client_of(Display* d, Window w) {
  for (int depth = 0; w && depth < 16; ++depth) {
    if (!x_class(d, w).name.empty() || !x_cardinals(d, w, "_NET_WM_PID", XA_CARDINAL).empty()) return w;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root) return 0;
    w = parent;
  }
  return 0;
}

int32_t layer_of(Display* d, Window w, bool override_redirect) {
  if (override_redirect) return 101;
  for (unsigned long type : x_cardinals(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
    char* name = XGetAtomName(d, static_cast<Atom>(type));
    std::string t = name ? name : "";
    if (name) XFree(name);
    if (t == "_NET_WM_WINDOW_TYPE_DOCK") return 24;
    if (t == "_NET_WM_WINDOW_TYPE_DESKTOP") return -1;
    if (t == "_NET_WM_WINDOW_TYPE_MENU" || t == "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU" ||
        t == "_NET_WM_WINDOW_TYPE_POPUP_MENU" || t == "_NET_WM_WINDOW_TYPE_TOOLTIP" ||
        t == "_NET_WM_WINDOW_TYPE_NOTIFICATION" || t == "_NET_WM_WINDOW_TYPE_COMBO") {
      return 101;
    }
  }
  return 0;
}

std::optional<SystemWindow> system_window_of(Display* d, Window w) {
  XWindowAttributes attrs;
  x11::RootGeometry g;
  if (!x11::root_geometry(d, w, &attrs, &g) || attrs.map_state != IsViewable || attrs.c_class == InputOnly) {
    return std::nullopt;
  }
  SystemWindow out;
  out.x = g.x;
  out.y = g.y;
  out.width = g.width;
  out.height = g.height;
  out.owner = x_class(d, w).name;
  out.title = x_title(d, w);
  if (auto pid = x_cardinals(d, w, "_NET_WM_PID", XA_CARDINAL); !pid.empty()) out.owner_pid = static_cast<pid_t>(pid[0]);
  if (auto opacity = x_cardinals(d, w, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL); !opacity.empty()) {
    out.alpha = static_cast<double>(opacity[0] & 0xFFFFFFFFUL) / 4294967295.0;
  }
  out.layer = layer_of(d, w, attrs.override_redirect);
  return out;
}

unsigned int x_button(int button) { return button == 1 ? 3 : button == 2 ? 2 : 1; }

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

}  // namespace

X11System::X11System(std::shared_ptr<X11Connection> connection) : x_(std::move(connection)) {}

Result<FrontApp> X11System::front_app() {
  auto app = front_app_of_display();
  // Where the window system cannot tell, a system that has lsappinfo still can.
  if (!app && ::access(kLsappinfoPath, X_OK) == 0) return front_app_lsappinfo(kLsappinfoPath);
  return app;
}

Result<FrontApp> X11System::front_app_of_display() {
  std::lock_guard guard(x_->lock);
  Display* d = x_->get();
  if (!d) return fail(std::string(kNoFrontApp));
  Window root = DefaultRootWindow(d);
  Window w = 0;
  if (auto active = x_cardinals(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW); !active.empty()) w = active[0];
  if (!w) {
    int revert;
    XGetInputFocus(d, &w, &revert);
    if (w == PointerRoot || w == None) return fail(std::string(kNoFrontApp));
    w = client_of(d, w);
  }
  if (!w) return fail(std::string(kNoFrontApp));
  auto cls = x_class(d, w);
  auto pid = x_cardinals(d, w, "_NET_WM_PID", XA_CARDINAL);
  FrontApp app;
  app.name = !cls.name.empty() ? cls.name : cls.instance;
  std::string app_id = x_text(d, w, "_GTK_APPLICATION_ID", x_atom(d, "UTF8_STRING"));
  if (!app_id.empty()) app.bundle_id = app_id;
  else if (!cls.instance.empty()) app.bundle_id = cls.instance;
  if (app.name.empty() && app.bundle_id) app.name = *app.bundle_id;
  if (app.name.empty() || pid.empty()) return fail(std::string(kNoFrontApp));
  app.pid = static_cast<pid_t>(pid[0]);
  return app;
}

Result<std::vector<SystemWindow>> X11System::system_window_list() {
  std::lock_guard guard(x_->lock);
  Display* d = x_->get();
  if (!d) return fail("the window list is not available");
  Window root = DefaultRootWindow(d);
  std::vector<SystemWindow> out;
  // Override-redirect windows (menus, tooltips) lie above every managed one.
  Window r, parent, *children = nullptr;
  unsigned int n = 0;
  std::vector<Window> top_level;
  if (XQueryTree(d, root, &r, &parent, &children, &n) && children) {
    top_level.assign(children, children + n);
    XFree(children);
  }
  auto stacking = x_cardinals(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  for (auto it = top_level.rbegin(); it != top_level.rend(); ++it) {
    XWindowAttributes attrs;
    if (!stacking.empty() && XGetWindowAttributes(d, *it, &attrs) && !attrs.override_redirect) continue;
    if (auto w = system_window_of(d, *it)) out.push_back(std::move(*w));
  }
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    if (auto w = system_window_of(d, static_cast<Window>(*it))) out.push_back(std::move(*w));
  }
  std::erase_if(out, [](const SystemWindow& w) { return w.layer < 0; });
  return out;
}

pid_t X11System::own_pid() const { return ::getpid(); }

bool X11System::accessibility_trusted() {
  std::lock_guard guard(x_->lock);
  Display* d = x_->get();
  if (!d) return false;
  return !x_text(d, DefaultRootWindow(d), "AT_SPI_BUS", XA_STRING).empty();
}

bool X11System::screen_recording_allowed() {
  std::lock_guard guard(x_->lock);
  Display* d = x_->get();
  if (!d) return false;
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (!image) return false;
  XDestroyImage(image);
  return true;
}

std::optional<MousePoint> X11System::mouse_location() {
  std::lock_guard guard(x_->lock);
  Display* d = x_->get();
  if (!d) return std::nullopt;
  Window root, child;
  int rx, ry, wx, wy;
  unsigned int mask;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return MousePoint{rx, ry};
}

Status X11System::post_mouse_event(const MouseEvent& event) {
  std::lock_guard guard(x_->lock);
  Display* d = x_->get();
  if (!d || !has_xtest(d)) return fail("the mouse event could not be created");
  const auto [x, y] = event.point;
  auto modifiers = modifier_codes(d, event.kind == MouseEvent::Kind::move || event.kind == MouseEvent::Kind::drag ? 0 : event.flags);
  switch (event.kind) {
    case MouseEvent::Kind::move:
    case MouseEvent::Kind::drag:
      XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
      break;
    case MouseEvent::Kind::down:
      XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
      hold_modifiers(d, modifiers, true);
      XTestFakeButtonEvent(d, x_button(event.button), True, CurrentTime);
      break;
    case MouseEvent::Kind::up:
      XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
      XTestFakeButtonEvent(d, x_button(event.button), False, CurrentTime);
      hold_modifiers(d, modifiers, false);
      break;
    case MouseEvent::Kind::scroll: {
      XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
      hold_modifiers(d, modifiers, true);
      // One wheel press per step and axis: up is a positive vertical step, right a positive
      // horizontal one.
      auto wheel = [&](unsigned int button) {
        XTestFakeButtonEvent(d, button, True, CurrentTime);
        XTestFakeButtonEvent(d, button, False, CurrentTime);
      };
      if (event.vertical != 0) wheel(event.vertical > 0 ? 4 : 5);
      if (event.horizontal != 0) wheel(event.horizontal > 0 ? 7 : 6);
      hold_modifiers(d, modifiers, false);
      break;
    }
  }
  XSync(d, False);
  return {};
}

std::vector<int> X11System::pressed_mouse_buttons() {
  std::lock_guard guard(x_->lock);
  Display* d = x_->get();
  std::vector<int> out;
  if (!d) return out;
  Window root, child;
  int rx, ry, wx, wy;
  unsigned int mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return out;
  if (mask & Button1Mask) out.push_back(0);
  if (mask & Button3Mask) out.push_back(1);
  if (mask & Button2Mask) out.push_back(2);
  return out;
}

void X11System::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::optional<double> X11System::seconds_since_input(InputClass) {
  // The screen-saver extension knows the last input of any kind, not of one class.
  std::lock_guard guard(x_->lock);
  Display* d = x_->get();
  int event, error;
  if (!d || !XScreenSaverQueryExtension(d, &event, &error)) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<double> out;
  if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info)) out = static_cast<double>(info->idle) / 1000.0;
  XFree(info);
  return out;
}

// ---- keyboard ----

std::vector<TypingItem> typing_items(std::string_view text) {
  std::vector<TypingItem> items;
  TypingItem pending;
  auto close = [&] {
    if (pending.units > 0) items.push_back(std::move(pending));
    pending = TypingItem{};
  };
  bool after_cr = false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = text::next_code_point(text, pos);
    const bool lf_after_cr = after_cr && c == U'\n';
    after_cr = c == U'\r';
    if (lf_after_cr) continue;
    if (c == U'\t' || c == U'\n' || c == U'\r') {
      close();
      items.push_back(TypingItem{c == U'\t' ? TypingItem::Kind::tab_key : TypingItem::Kind::return_key, {}, 0});
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    const std::size_t units = c > 0xFFFF ? 2 : 1;
    if (pending.units + units > 16) close();
    pending.text.push_back(c);
    pending.units += units;
  }
  close();
  return items;
}

X11Keyboard::X11Keyboard(std::shared_ptr<X11Connection> connection) : x_(std::move(connection)) {}

namespace {

constexpr std::string_view kNoKeyEvent = "could not create a key event";

void tap_key(Display* d, KeyCode code) {
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
}

// A key code that has no symbol, to type characters the layout lacks; 0 when all are used.
KeyCode spare_keycode(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!map) return 0;
  KeyCode found = 0;
  for (int code = max; code >= min && !found; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(code - min) * per + i] == NoSymbol;
    if (empty) found = static_cast<KeyCode>(code);
  }
  XFree(map);
  return found;
}

KeySym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 | c);
}

}  // namespace

Status X11Keyboard::type_text(std::string_view text, const std::function<bool()>& stop) {
  auto items = typing_items(text);
  if (items.empty()) return {};
  for (const auto& item : items) {
    if (stop && stop()) return fail("stopped by the user before the action finished");
    {
      std::lock_guard guard(x_->lock);
      Display* d = x_->get();
      if (!d || !has_xtest(d)) return fail(std::string(kNoKeyEvent));
      if (item.kind != TypingItem::Kind::chunk) {
        KeyCode code = XKeysymToKeycode(d, item.kind == TypingItem::Kind::tab_key ? XK_Tab : XK_Return);
        if (!code) return fail(std::string(kNoKeyEvent));
        tap_key(d, code);
      } else {
        KeyCode spare = spare_keycode(d);
        if (!spare) return fail(std::string(kNoKeyEvent));
        for (char32_t c : item.text) {
          // The spare key is mapped to the character, pressed, and given back afterwards; the
          // round trip lets the app see the new mapping before the key.
          KeySym sym = keysym_of(c);
          KeySym pair[2] = {sym, sym};
          XChangeKeyboardMapping(d, spare, 2, pair, 1);
          XSync(d, False);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          tap_key(d, spare);
          XSync(d, False);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d, spare, 2, none, 1);
      }
      XSync(d, False);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  return {};
}

Status X11Keyboard::press_key(uint16_t key_code, uint64_t flags) {
  std::unique_lock guard(x_->lock);
  Display* d = x_->get();
  auto code = mac_key_to_x_keycode(key_code);
  if (!d || !has_xtest(d) || !code) return fail(std::string(kNoKeyEvent));
  auto modifiers = modifier_codes(d, flags);
  hold_modifiers(d, modifiers, true);
  XTestFakeKeyEvent(d, *code, True, CurrentTime);
  XSync(d, False);
  guard.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(4));
  guard.lock();
  // The key-up is always posted, so no key stays down.
  XTestFakeKeyEvent(d, *code, False, CurrentTime);
  hold_modifiers(d, modifiers, false);
  XSync(d, False);
  guard.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(4));
  return {};
}

namespace {

// Caps Lock and Num Lock must not change whether the key fires.
constexpr std::array<unsigned, 4> kLockVariants = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kCountedModifiers = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

// A refused grab arrives as an X error; the handler is the process's, so it notes only the grab
// connection's refusals and hands everything else to the handler that was there before.
std::atomic<Display*> grabbing{nullptr};
std::atomic<bool> grab_refused{false};
int (*earlier_handler)(Display*, XErrorEvent*) = nullptr;

int note_grab_error(Display* d, XErrorEvent* e) {
  if (d == grabbing.load()) {
    if (e->error_code == BadAccess) grab_refused = true;
    return 0;
  }
  return earlier_handler ? earlier_handler(d, e) : 0;
}

// The stored hotkey form ("Ctrl+Alt+Escape", "F5", "Command+Shift+K"): modifiers, then the key by
// its X name in any case, or by one of the short names people write.
struct KeyChoice {
  unsigned modifiers = 0;
  KeySym sym = NoSymbol;
};

std::optional<KeyChoice> parse_key_choice(std::string_view hotkey) {
  KeyChoice out;
  std::string_view rest = text::trim(hotkey);
  for (;;) {
    auto plus = rest.find('+');
    std::string_view part = text::trim(rest.substr(0, plus));
    if (plus == std::string_view::npos) {
      if (part.empty()) return std::nullopt;
      const std::string lower = text::ascii_lower(part);
      static const std::pair<std::string_view, std::string_view> names[] = {
          {"esc", "Escape"}, {"escape", "Escape"}, {"enter", "Return"}, {"return", "Return"}, {"del", "Delete"},
          {"delete", "Delete"}, {"backspace", "BackSpace"}, {"pageup", "Prior"}, {"pagedown", "Next"},
          {"up", "Up"}, {"down", "Down"}, {"left", "Left"}, {"right", "Right"}, {"tab", "Tab"}, {"home", "Home"},
          {"end", "End"}, {"insert", "Insert"}};
      std::string name(part);
      for (const auto& [word, x_name] : names) {
        if (lower == word) name = x_name;
      }
      if (name.size() > 1 && (lower[0] == 'f') && name.find_first_not_of("0123456789", 1) == std::string::npos)
        name[0] = 'F';  // f5: F5
      out.sym = XStringToKeysym(name.c_str());
      if (out.sym == NoSymbol) out.sym = XStringToKeysym(lower.c_str());
      if (out.sym == NoSymbol) return std::nullopt;
      return out;
    }
    const std::string word = text::ascii_lower(part);
    if (word == "ctrl" || word == "control") out.modifiers |= ControlMask;
    else if (word == "alt" || word == "option" || word == "opt") out.modifiers |= Mod1Mask;
    else if (word == "shift") out.modifiers |= ShiftMask;
    else if (word == "super" || word == "cmd" || word == "command" || word == "meta" || word == "win") out.modifiers |= Mod4Mask;
    else return std::nullopt;
    rest.remove_prefix(plus + 1);
  }
}

}  // namespace

struct X11KeyGrab::State {
  Display* display = nullptr;
  int keycode = 0;
  unsigned modifiers = 0;
  int wake[2] = {-1, -1};
  std::function<void(bool)> on_press;
  std::thread waiter;

  void wait_for_presses() {
    const int x_fd = XConnectionNumber(display);
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress && static_cast<int>(event.xkey.keycode) == keycode &&
            (event.xkey.state & kCountedModifiers) == modifiers && on_press) {
          on_press(false);
        }
      }
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }
};

Result<std::unique_ptr<X11KeyGrab>> X11KeyGrab::grab(std::string_view hotkey, std::function<void(bool)> on_press) {
  if (!xl().loaded) return fail("Hotkeys are not available on this system");
  auto choice = parse_key_choice(hotkey);
  if (!choice) return failf("Not a hotkey: {}", hotkey);
  auto state = std::make_unique<State>();
  state->display = XOpenDisplay(nullptr);
  if (!state->display) return fail("Hotkeys are not available on this system");
  state->keycode = XKeysymToKeycode(state->display, choice->sym);
  state->modifiers = choice->modifiers;
  std::unique_ptr<X11KeyGrab> grab(new X11KeyGrab(std::move(state)));
  State& st = *grab->state_;
  if (st.keycode == 0) return failf("No such key on this keyboard: {}", hotkey);
  const Window root = DefaultRootWindow(st.display);
  {
    static std::mutex grabbing_one;  // one grab at a time owns the error note
    std::lock_guard one(grabbing_one);
    grabbing = st.display;
    grab_refused = false;
    auto* before = XSetErrorHandler(note_grab_error);
    if (before != note_grab_error) earlier_handler = before;
    for (unsigned lock : kLockVariants)
      XGrabKey(st.display, st.keycode, st.modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
    XSync(st.display, False);
    const bool refused = grab_refused.exchange(false);
    if (refused) {
      for (unsigned lock : kLockVariants) XUngrabKey(st.display, st.keycode, st.modifiers | lock, root);
      XSync(st.display, False);
    }
    grabbing = nullptr;
    if (refused) {
      st.keycode = 0;  // nothing to ungrab at the end
      return failf("Another program holds the hotkey {}", hotkey);
    }
  }
  if (::pipe2(st.wake, O_CLOEXEC) != 0) return fail("Hotkeys are not available on this system");
  st.on_press = std::move(on_press);
  st.waiter = std::thread([&st] { st.wait_for_presses(); });
  return grab;
}

X11KeyGrab::X11KeyGrab(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11KeyGrab::~X11KeyGrab() {
  State& st = *state_;
  if (st.waiter.joinable()) {
    char one = 1;
    (void)!::write(st.wake[1], &one, 1);
    st.waiter.join();
  }
  for (int fd : st.wake) {
    if (fd >= 0) ::close(fd);
  }
  if (!st.display) return;
  if (st.keycode != 0) {
    const Window root = DefaultRootWindow(st.display);
    for (unsigned lock : kLockVariants) XUngrabKey(st.display, st.keycode, st.modifiers | lock, root);
    XSync(st.display, False);
  }
  XCloseDisplay(st.display);
}

}  // namespace pellakin::platform
