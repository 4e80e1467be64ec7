// The worker's X11 side: client windows in stacking order, apps by their windows' process ids,
// displays through RandR, and key combinations and wheel steps through XTest.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <thread>

#include "engine/src/platform/helpers/desktop_worker.hpp"
#include "base/x11/x11_properties.hpp"

namespace pk_worker {
namespace {

Atom atom(const char* name) { return XInternAtom(x_display(), name, False); }

std::vector<unsigned long> cardinal_list(Window w, const char* name, Atom type) {
  return pellakin::x11::cardinal_property(x_display(), w, name, type);
}

XWindowInfo window_info(Window w, Window active) {
  XWindowInfo info;
  info.id = w;
  Display* d = x_display();
  if (auto pid = cardinal_list(w, "_NET_WM_PID", XA_CARDINAL); !pid.empty()) info.pid = static_cast<pid_t>(pid[0]);
  info.title = pellakin::x11::window_title(d, w);
  auto cls = pellakin::x11::window_class(d, w);
  info.app_instance = cls.instance;
  info.app_class = cls.name;
  info.app_id = pellakin::x11::text_property(d, w, "_GTK_APPLICATION_ID", atom("UTF8_STRING"));
  XWindowAttributes attrs;
  pellakin::x11::RootGeometry g;
  if (pellakin::x11::root_geometry(d, w, &attrs, &g)) {
    info.x = g.x;
    info.y = g.y;
    info.width = g.width;
    info.height = g.height;
  }
  info.focused = w == active;
  return info;
}

// A key name of a combination as X knows it.
KeySym combo_keysym(const std::string& key) {
  static const std::map<std::string, KeySym> named = {
      {"return", XK_Return},   {"tab", XK_Tab},         {"escape", XK_Escape},      {"delete", XK_BackSpace},
      {"forwarddelete", XK_Delete}, {"space", XK_space}, {"up", XK_Up},            {"down", XK_Down},
      {"left", XK_Left},       {"right", XK_Right},     {"home", XK_Home},          {"end", XK_End},
      {"pageup", XK_Prior},    {"pagedown", XK_Next},   {"insert", XK_Insert},      {"f1", XK_F1},
      {"f2", XK_F2},           {"f3", XK_F3},           {"f4", XK_F4},              {"f5", XK_F5},
      {"f6", XK_F6},           {"f7", XK_F7},           {"f8", XK_F8},              {"f9", XK_F9},
      {"f10", XK_F10},         {"f11", XK_F11},         {"f12", XK_F12}};
  if (auto it = named.find(key); it != named.end()) return it->second;
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) return XStringToKeysym(key.c_str());
  return NoSymbol;
}

void settle() {
  XSync(x_display(), False);
  std::this_thread::sleep_for(std::chrono::milliseconds(4));
}

}  // namespace

Display* x_display() {
  static Display* display = XOpenDisplay(nullptr);
  return display;
}

std::vector<XWindowInfo> x_client_windows() {
  std::vector<XWindowInfo> out;
  Display* d = x_display();
  if (!d) return out;
  Window root = DefaultRootWindow(d);
  auto active = cardinal_list(root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  Window focused = active.empty() ? 0 : active[0];
  if (!focused) {
    int revert;
    XGetInputFocus(d, &focused, &revert);
  }
  auto stack = cardinal_list(root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (stack.empty()) {
    Window r, parent, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &r, &parent, &children, &n) && children) {
      stack.assign(children, children + n);
      XFree(children);
    }
  }
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, *it, &attrs) || attrs.map_state != IsViewable) continue;
    out.push_back(window_info(*it, focused));
  }
  return out;
}

std::optional<Window> parse_window_id(const std::string& text) {
  if (!text.starts_with("w-") || text.size() < 3 || text.size() > 22) return std::nullopt;
  for (std::size_t i = 2; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }
  return static_cast<Window>(std::stoull(text.substr(2)));
}

std::string app_name_of(const XWindowInfo& window) {
  return !window.app_class.empty() ? window.app_class : window.app_instance;
}

WorkerResult list_windows(const WorkerArgs& args) {
  if (!x_display()) return WorkerResult::fail("PERM_DENIED", "no X display to read the windows of");
  auto app = args.option("app");
  JsonOut windows = JsonOut::array();
  for (const auto& w : x_client_windows()) {
    std::string name = app_name_of(w);
    if (app && !(strcasecmp(app->c_str(), name.c_str()) == 0 || strcasecmp(app->c_str(), w.app_instance.c_str()) == 0 ||
                 (!w.app_id.empty() && *app == w.app_id))) {
      continue;
    }
    windows.push_back({{"id", "w-" + std::to_string(w.id)},
                       {"app_name", name},
                       {"title", w.title},
                       {"is_focused", w.focused},
                       {"pid", w.pid},
                       {"bounds", {{"x", w.x}, {"y", w.y}, {"width", w.width}, {"height", w.height}}}});
  }
  if (app && windows.empty()) return WorkerResult::fail("APP_NOT_FOUND", *app);
  return WorkerResult::ok({{"windows", windows}});
}

WorkerResult list_apps(const WorkerArgs&) {
  if (!x_display()) return WorkerResult::fail("PERM_DENIED", "no X display to read the apps of");
  JsonOut apps = JsonOut::array();
  std::set<pid_t> seen;
  for (const auto& w : x_client_windows()) {
    if (w.pid <= 0 || !seen.insert(w.pid).second) continue;
    std::string bundle = !w.app_id.empty() ? w.app_id : w.app_instance;
    apps.push_back({{"name", app_name_of(w)}, {"bundle_id", bundle}, {"pid", w.pid}});
  }
  return WorkerResult::ok({{"apps", apps}});
}

WorkerResult list_displays(const WorkerArgs&) {
  Display* d = x_display();
  if (!d) return WorkerResult::fail("PERM_DENIED", "no X display to read the screens of");
  JsonOut displays = JsonOut::array();
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  for (int i = 0; monitors && i < count; ++i) {
    const auto& m = monitors[i];
    displays.push_back({{"id", std::to_string(i + 1)},
                        {"bounds", {{"x", m.x}, {"y", m.y}, {"width", m.width}, {"height", m.height}}},
                        {"scale", 1.0},
                        {"is_primary", m.primary != 0 || count == 1}});
  }
  if (monitors) XRRFreeMonitors(monitors);
  if (displays.empty()) {
    Screen* s = DefaultScreenOfDisplay(d);
    displays.push_back({{"id", "1"},
                        {"bounds", {{"x", 0}, {"y", 0}, {"width", WidthOfScreen(s)}, {"height", HeightOfScreen(s)}}},
                        {"scale", 1.0},
                        {"is_primary", true}});
  }
  return WorkerResult::ok({{"displays", displays}});
}

WorkerResult press_combo(const WorkerArgs& args) {
  Display* d = x_display();
  if (!d) return WorkerResult::fail("PERM_DENIED", "no X display to send keys to");
  int event, error, major, minor;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    return WorkerResult::fail("ACTION_NOT_SUPPORTED", "the X server cannot take synthetic keys", "not_delivered");
  }
  if (args.words.empty()) return WorkerResult::fail("INVALID_ARGS", "no key combination given", "not_delivered");
  std::vector<KeySym> modifiers, keys;
  std::string combo = args.words.front();
  for (std::size_t start = 0; start <= combo.size();) {
    std::size_t end = combo.find('+', start);
    if (end == std::string::npos) end = combo.size();
    std::string piece = combo.substr(start, end - start);
    start = end + 1;
    if (piece == "cmd" || piece == "ctrl") modifiers.push_back(XK_Control_L);
    else if (piece == "alt") modifiers.push_back(XK_Alt_L);
    else if (piece == "shift") modifiers.push_back(XK_Shift_L);
    else if (piece == "fn") continue;
    else if (KeySym sym = combo_keysym(piece); sym != NoSymbol) keys.push_back(sym);
    else return WorkerResult::fail("INVALID_ARGS", "unknown key " + piece, "not_delivered");
  }
  std::vector<KeyCode> down;
  for (KeySym sym : modifiers) {
    if (KeyCode code = XKeysymToKeycode(d, sym)) down.push_back(code);
  }
  std::vector<KeyCode> key_codes;
  for (KeySym sym : keys) {
    KeyCode code = XKeysymToKeycode(d, sym);
    if (!code) return WorkerResult::fail("ACTION_NOT_SUPPORTED", "this keyboard has no such key", "not_delivered");
    key_codes.push_back(code);
  }
  for (KeyCode code : down) XTestFakeKeyEvent(d, code, True, CurrentTime);
  for (KeyCode code : key_codes) XTestFakeKeyEvent(d, code, True, CurrentTime);
  settle();
  for (auto it = key_codes.rbegin(); it != key_codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  for (auto it = down.rbegin(); it != down.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  settle();
  return WorkerResult::ok({{"pressed", combo}});
}

bool x_wheel(int x, int y, const std::string& direction, int steps) {
  Display* d = x_display();
  int event, error, major, minor;
  if (!d || !XTestQueryExtension(d, &event, &error, &major, &minor)) return false;
  unsigned int button = direction == "up" ? 4 : direction == "down" ? 5 : direction == "left" ? 6 : 7;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  settle();
  for (int i = 0; i < steps; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    settle();
  }
  return true;
}

}  // namespace pk_worker
