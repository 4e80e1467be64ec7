#include "engine/src/platform/x11_system.hpp"

#include "engine/src/platform/x11_display.hpp"

#include <unistd.h>

#include <cmath>
#include <thread>

#include "base/text/utf8.hpp"
#include "engine/src/platform/lsappinfo.hpp"

namespace pellakin::platform {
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

}  // namespace pellakin::platform
