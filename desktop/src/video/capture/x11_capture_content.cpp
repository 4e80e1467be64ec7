#include "desktop/src/video/capture/x11_capture_content.hpp"
#include "desktop/src/platform/x11_error_guard.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>
#include "base/x11/x_functions.hpp"
#include <fcntl.h>
#include <gio/gio.h>
#include <glob.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/text/utf8.hpp"

// Opened when a recording is prepared, not linked.
#define CV_CONTENT_X_FUNCTIONS(F)                                                                          \
  F(X11, XOpenDisplay) F(X11, XCloseDisplay) F(X11, XInternAtom) F(X11, XGetWindowProperty) F(X11, XFree)   \
  F(X11, XGetClassHint) F(X11, XGetWindowAttributes) F(X11, XQueryExtension) F(X11, XTranslateCoordinates) F(X11, XSetErrorHandler) F(X11, XSync) F(Xrandr, XRRGetMonitors)      \
  F(Xrandr, XRRFreeMonitors)

namespace pellakin::desktop::video::capture {
namespace {

PELLAKIN_X_TABLE(ContentXLibraries, CV_CONTENT_X_FUNCTIONS);

ContentXLibraries load_content_x_libraries() {
  ContentXLibraries lib;
  void* X11 = x11::open_library("libX11.so.6");
  void* Xrandr = x11::open_library("libXrandr.so.2");
  if (!X11 || !Xrandr) return lib;
  lib.loaded = PELLAKIN_X_BIND(lib, CV_CONTENT_X_FUNCTIONS);
  return lib;
}

const ContentXLibraries& cx() {
  static const ContentXLibraries lib = load_content_x_libraries();
  return lib;
}

}  // namespace
}  // namespace pellakin::desktop::video::capture

#define XInternAtom (::pellakin::desktop::video::capture::cx().p_XInternAtom)
#define XGetWindowProperty (::pellakin::desktop::video::capture::cx().p_XGetWindowProperty)
#define XFree (::pellakin::desktop::video::capture::cx().p_XFree)
#define XGetClassHint (::pellakin::desktop::video::capture::cx().p_XGetClassHint)

#include "base/x11/x11_properties.hpp"

namespace pellakin::desktop::video::capture {
namespace {


// What a content request without a display answers, as when the screen may not be read.
constexpr const char* kContentRefusedText = "Screen Recording is not allowed for Corvessa.";

struct ContentDisplayHandle {
  Display* d = nullptr;
  ContentDisplayHandle() {
    if (cx().loaded) d = cx().p_XOpenDisplay(nullptr);
  }
  ~ContentDisplayHandle() {
    if (d) cx().p_XCloseDisplay(d);
  }
};

std::vector<ContentDisplay> monitor_list(Display* d, uint32_t& main_id) {
  std::vector<ContentDisplay> out;
  int count = 0;
  XRRMonitorInfo* monitors = cx().p_XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
  for (int i = 0; i < count; ++i) {
    const auto& m = monitors[i];
    // The monitor's first output names it; a monitor without one goes by its place.
    const uint32_t id = m.noutput > 0 ? static_cast<uint32_t>(m.outputs[0]) : static_cast<uint32_t>(i + 1);
    out.push_back({id, m.width, m.height, m.x, m.y});
    if (m.primary) main_id = id;
  }
  if (monitors) cx().p_XRRFreeMonitors(monitors);
  // Without a primary monitor the first one is the main display.
  if (main_id == 0 && !out.empty()) main_id = out.front().id;
  return out;
}

bool normal_window_type(Display* d, Window w) {
  auto types = x11::cardinal_property(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  if (types.empty()) return true;
  return types.front() == XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
}

bool hidden_by_window_manager(Display* d, Window w) {
  const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  for (auto state : x11::cardinal_property(d, w, "_NET_WM_STATE", XA_ATOM))
    if (state == hidden) return true;
  return false;
}

ContentWindow client_window(Display* d, Window w) {
  ContentWindow out;
  out.id = static_cast<uint32_t>(w);
  XWindowAttributes attrs{};
  if (cx().p_XGetWindowAttributes(d, w, &attrs)) {
    out.width = attrs.width;
    out.height = attrs.height;
    out.on_screen = attrs.map_state == IsViewable && !hidden_by_window_manager(d, w);
    int x = 0, y = 0;
    Window child = 0;
    if (cx().p_XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
      out.x = x;
      out.y = y;
    }
  }
  out.layer = normal_window_type(d, w) ? 0 : 1;
  std::string title = x11::text_property(d, w, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
  if (title.empty()) title = x11::text_property(d, w, "WM_NAME", XA_STRING);
  if (!title.empty()) out.title = title;
  auto pid = x11::cardinal_property(d, w, "_NET_WM_PID", XA_CARDINAL);
  if (!pid.empty()) {
    const std::string wm_class = x11::window_class(d, w).name;
    out.owner = ContentApplication{static_cast<pid_t>(pid.front()), wm_class, text::to_lower(wm_class)};
  }
  return out;
}

PermissionState camera_reading() {
  glob_t found{};
  PermissionState state = PermissionState::not_asked;
  if (glob("/dev/video*", 0, nullptr, &found) == 0) {
    state = PermissionState::unknown;
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      const int fd = ::open(found.gl_pathv[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        state = PermissionState::granted;
        break;
      }
      if (errno == EACCES || errno == EPERM) state = PermissionState::denied;
    }
  }
  globfree(&found);
  return state;
}

// The sound server's default source opened for recording and closed at once; no server (or no
// client library) reads as unknown.
PermissionState microphone_reading() {
  struct SampleSpec {
    int format;
    uint32_t rate;
    uint8_t channels;
  };
  using NewFn = void* (*)(const char*, const char*, int, const char*, const char*, const SampleSpec*, const void*,
                          const void*, int*);
  using FreeFn = void (*)(void*);
  static void* library = dlopen("libpulse-simple.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!library) return PermissionState::unknown;
  auto open_source = reinterpret_cast<NewFn>(dlsym(library, "pa_simple_new"));
  auto close_source = reinterpret_cast<FreeFn>(dlsym(library, "pa_simple_free"));
  if (!open_source || !close_source) return PermissionState::unknown;
  constexpr int kS16le = 3, kRecord = 2;
  const SampleSpec spec{kS16le, 16000, 1};
  int error = 0;
  void* stream = open_source(nullptr, "Corvessa", kRecord, nullptr, "permission check", &spec, nullptr, nullptr, &error);
  if (!stream) return PermissionState::unknown;
  close_source(stream);
  return PermissionState::granted;
}

PermissionState x_reading(bool need_record) {
  ContentDisplayHandle x;
  if (!x.d) return PermissionState::denied;
  if (!need_record) return PermissionState::granted;
  int opcode = 0, event = 0, error = 0;
  return cx().p_XQueryExtension(x.d, "RECORD", &opcode, &event, &error) ? PermissionState::granted
                                                                         : PermissionState::denied;
}

}  // namespace

namespace {


}  // namespace

Result<ShareableContent> x11_shareable_content() {
  ContentDisplayHandle x;
  if (!x.d) return fail(kContentRefusedText);
  // A window can close between the list and the look at it.
  platform::IgnoredXErrors ignored(x.d, cx().p_XSetErrorHandler, cx().p_XSync);
  ShareableContent content;
  content.displays = monitor_list(x.d, content.main_display);
  // Bottom to top, as the window manager stacks them.
  for (auto w : x11::cardinal_property(x.d, DefaultRootWindow(x.d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW))
    content.windows.push_back(client_window(x.d, static_cast<Window>(w)));
  return content;
}

bool accessibility_bus_answers() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
                                                nullptr, &error);
  const bool answered = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_object_unref(bus);
  return answered;
}

PermissionState live_capture_permission(std::string_view key) {
  if (key == "screen") return x_reading(false);
  if (key == "input") return x_reading(true);
  if (key == "accessibility") return accessibility_bus_answers() ? PermissionState::granted : PermissionState::denied;
  if (key == "microphone") return microphone_reading();
  if (key == "camera") return camera_reading();
  return PermissionState::unknown;
}

}  // namespace pellakin::desktop::video::capture

// Xlib's names again for the files compiled after this one in its batch.
#undef XInternAtom
#undef XGetWindowProperty
#undef XFree
#undef XGetClassHint
