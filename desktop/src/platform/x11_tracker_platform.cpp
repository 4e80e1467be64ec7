// The tracker's view of an X11 session: the active window's app (WM_CLASS, _NET_WM_PID, its
// .desktop entry), its title and document, the idle time of the screen saver extension, and the
// known browsers' windows, whose front tab the accessibility bus reads.
// The X libraries are opened at run time; without them or a display nothing is in front.
// The project's headers first: Xlib's macros (Status, None, Bool) clash with their names.
#include "base/text/utf8.hpp"
#include "desktop/src/platform/front_tab.hpp"
#include "desktop/src/platform/browser_apps.hpp"
#include "desktop/src/platform/logind_events.hpp"
#include "desktop/src/platform/tracker_platform.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include "desktop/src/platform/x11_error_guard.hpp"
#include <dlfcn.h>
#include "base/x11/x_functions.hpp"
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <sstream>
#include <thread>


#define CV_TRK_X_FUNCTIONS(F)                                                                        \
  F(X11, XOpenDisplay) F(X11, XCloseDisplay) F(X11, XInternAtom) F(X11, XGetWindowProperty)           \
  F(X11, XFree) F(X11, XGetClassHint) F(X11, XGetInputFocus) F(X11, XQueryTree) F(X11, XSync)         \
  F(X11, XSetErrorHandler) F(X11, XGetGeometry) F(X11, XTranslateCoordinates)                        \
  F(X11, XSelectInput) F(X11, XNextEvent) F(X11, XPending) F(X11, XSetIOErrorExitHandler)                                                             \
  F(Xss, XScreenSaverSelectInput) F(Xss, XScreenSaverQueryExtension) F(Xss, XScreenSaverQueryInfo) F(Xss, XScreenSaverAllocInfo)

namespace pellakin::desktop {
namespace {

PELLAKIN_X_TABLE(TrackerXLibraries, CV_TRK_X_FUNCTIONS);

TrackerXLibraries load_tracker_x_libraries() {
  TrackerXLibraries lib;
  void* X11 = x11::open_library("libX11.so.6");
  void* Xss = x11::open_library("libXss.so.1");
  if (!X11 || !Xss) return lib;
  lib.loaded = PELLAKIN_X_BIND(lib, CV_TRK_X_FUNCTIONS);
  return lib;
}

const TrackerXLibraries& tx() {
  static const TrackerXLibraries lib = load_tracker_x_libraries();
  return lib;
}

}  // namespace
}  // namespace pellakin::desktop

#define XInternAtom (::pellakin::desktop::tx().p_XInternAtom)
#define XGetWindowProperty (::pellakin::desktop::tx().p_XGetWindowProperty)
#define XFree (::pellakin::desktop::tx().p_XFree)
#define XGetClassHint (::pellakin::desktop::tx().p_XGetClassHint)

#include "base/x11/x11_properties.hpp"

namespace pellakin::desktop {
namespace {

struct DesktopEntry {
  std::string name;
  std::string categories;
};

std::vector<std::filesystem::path> application_folders() {
  std::vector<std::filesystem::path> out;
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && *data_home)
    out.emplace_back(std::filesystem::path(data_home) / "applications");
  else if (const char* home = std::getenv("HOME"); home && *home)
    out.emplace_back(std::filesystem::path(home) / ".local/share/applications");
  std::string dirs = std::getenv("XDG_DATA_DIRS") && *std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS")
                                                                                 : "/usr/local/share:/usr/share";
  std::stringstream parts(dirs);
  for (std::string dir; std::getline(parts, dir, ':');)
    if (!dir.empty()) out.emplace_back(std::filesystem::path(dir) / "applications");
  return out;
}

std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& file, const std::string& wm_class) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  std::string startup_class;
  bool in_main = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    if (line.starts_with("Name=") && entry.name.empty()) entry.name = line.substr(5);
    if (line.starts_with("Categories=")) entry.categories = line.substr(11);
    if (line.starts_with("StartupWMClass=")) startup_class = line.substr(15);
  }
  const bool named_after = file.stem() == wm_class || text::ascii_lower(file.stem().string()) == text::ascii_lower(wm_class);
  if (!named_after && startup_class != wm_class) return std::nullopt;
  return entry;
}

std::optional<DesktopEntry> find_desktop_entry(const std::string& wm_class) {
  std::error_code ec;
  for (const auto& folder : application_folders()) {
    if (auto direct = read_desktop_entry(folder / (wm_class + ".desktop"), wm_class)) return direct;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec))
      if (item.path().extension() == ".desktop")
        if (auto entry = read_desktop_entry(item.path(), wm_class)) return entry;
  }
  return std::nullopt;
}

std::string category_for_desktop_categories(const std::string& categories) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"Development", "public.app-category.developer-tools"},
      {"AudioVideo", "public.app-category.entertainment"},
      {"Chat", "public.app-category.social-networking"},
      {"InstantMessaging", "public.app-category.social-networking"},
      {"Game", "public.app-category.games"},
      {"Office", "public.app-category.productivity"},
      {"Graphics", "public.app-category.graphics-design"},
      {"Education", "public.app-category.education"},
      {"Finance", "public.app-category.finance"},
      {"Utility", "public.app-category.utilities"},
  };
  std::stringstream parts(categories);
  for (std::string one; std::getline(parts, one, ';');)
    for (const auto& [desktop, category] : table)
      if (one == desktop) return std::string(category);
  return {};
}

// WM_NAME is Latin-1; _NET_WM_NAME is UTF-8 already.
std::string latin1_to_utf8(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (unsigned char c : bytes) text::append_code_point(out, c);
  return out;
}

// A lost server must not end the program (Xlib's default exits): the connection is dropped.
void note_x11_connection_lost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

// The window itself counts: a browser opens its private windows in the process of its others.
struct FrontIdentity {
  Window window = 0;
  std::string wm_class;
  long pid = 0;
  bool operator==(const FrontIdentity&) const = default;
};

// A window closes between naming and reading: Xlib's default handler would end the program.
platform::IgnoredXErrors ignore_x_errors(Display* d) {
  return platform::IgnoredXErrors(d, tx().p_XSetErrorHandler, tx().p_XSync);
}

FrontIdentity front_identity(Display* d) {
  auto ignored = ignore_x_errors(d);
  const Window root = DefaultRootWindow(d);
  auto active = x11::cardinal_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (active.empty() || !active[0]) return {};
  FrontIdentity id{active[0], x11::window_class(d, active[0]).name, 0};
  if (auto pid = x11::cardinal_property(d, active[0], "_NET_WM_PID", XA_CARDINAL); !pid.empty())
    id.pid = static_cast<long>(pid[0]);
  return id;
}

// Its own connection: app switches as _NET_ACTIVE_WINDOW changes to another window, and the
// screen saver's on and off.
void watch_x11_events(SystemEventSink sink) {
  if (!tx().loaded) return;
  Display* d = tx().p_XOpenDisplay(nullptr);
  if (!d) return;
  auto lost = std::make_shared<std::atomic<bool>>(false);
  tx().p_XSetIOErrorExitHandler(d, note_x11_connection_lost, lost.get());
  const Window root = DefaultRootWindow(d);
  tx().p_XSelectInput(d, root, PropertyChangeMask);
  int saver_base = 0, saver_error = 0;
  const bool saver = tx().p_XScreenSaverQueryExtension(d, &saver_base, &saver_error);
  if (saver) tx().p_XScreenSaverSelectInput(d, root, ScreenSaverNotifyMask);
  tx().p_XSync(d, False);
  // Read here, not on the thread: a switch made right after this call is a change from it,
  // however late the thread starts.
  const Atom active_atom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  FrontIdentity first = front_identity(d);
  std::thread([d, lost, saver, saver_base, active_atom, last = std::move(first), sink = std::move(sink)]() mutable {
    const int fd = ConnectionNumber(d);
    for (;;) {
      // Xlib is only asked for what is already in the socket: a server that went away is seen
      // here as the end of the stream, never inside Xlib.
      if (QLength(d) == 0) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, -1) < 0) continue;
        char probe;
        const ssize_t peeked = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (peeked <= 0 || lost->load()) return;
        tx().p_XPending(d);
        if (QLength(d) == 0) continue;
      }
      XEvent ev;
      tx().p_XNextEvent(d, &ev);
      if (lost->load()) return;
      if (ev.type == PropertyNotify && ev.xproperty.atom == active_atom) {
        auto now = front_identity(d);
        if (now == last) continue;
        last = std::move(now);
        sink(SystemEvent{SystemEvent::Kind::app_activated, {}, false});
      } else if (saver && ev.type == saver_base + ScreenSaverNotify) {
        const auto* notice = reinterpret_cast<const XScreenSaverNotifyEvent*>(&ev);
        if (notice->state == ScreenSaverOn)
          sink(SystemEvent{SystemEvent::Kind::locked, "screensaver", false});
        else if (notice->state == ScreenSaverOff)
          sink(SystemEvent{SystemEvent::Kind::unlocked, {}, false});
      }
    }
  }).detach();
}

class X11TrackerPlatform final : public TrackerPlatform {
 public:
  ~X11TrackerPlatform() override {
    std::lock_guard lock(mutex_);
    if (display_ && !lost_->load()) tx().p_XCloseDisplay(display_);
  }

  bool has_idle_source() override {
    std::lock_guard lock(mutex_);
    int event_base = 0, error_base = 0;
    return open() && tx().p_XScreenSaverQueryExtension(display_, &event_base, &error_base);
  }
  std::optional<double> idle_seconds() override {
    std::lock_guard lock(mutex_);
    if (!open()) return std::nullopt;
    XScreenSaverInfo* info = tx().p_XScreenSaverAllocInfo();
    if (!info) return std::nullopt;
    std::optional<double> out;
    if (tx().p_XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info)) out = info->idle / 1000.0;
    XFree(info);
    return out;
  }
  // What reading the window in front needs: a window manager that names the active window. A
  // Wayland session shows only its X clients, so nothing is trusted there.
  bool accessibility_trusted() override {
    if (const char* session = std::getenv("XDG_SESSION_TYPE"); session && std::string_view(session) == "wayland")
      return false;
    std::lock_guard lock(mutex_);
    if (!open()) return false;
    const Atom wanted = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    for (auto atom : x11::cardinal_property(display_, DefaultRootWindow(display_), "_NET_SUPPORTED", XA_ATOM))
      if (atom == wanted) return true;
    return false;
  }
  std::optional<FrontApp> front_app() override {
    std::lock_guard lock(mutex_);
    if (!open()) return std::nullopt;
    auto ignored = ignore_x_errors(display_);
    const Window w = active_window();
    if (!w) return std::nullopt;
    const auto cls = x11::window_class(display_, w);
    if (cls.name.empty()) return std::nullopt;
    FrontApp app;
    // A known browser goes by its bundle id, which its settings, rules and site reads use.
    app.bundle_id = browser_bundle_for_wm_class(cls.name).value_or(cls.name);
    if (auto pid = x11::cardinal_property(display_, w, "_NET_WM_PID", XA_CARDINAL); !pid.empty())
      app.pid = static_cast<int>(pid[0]);
    if (app.pid > 0) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(app.pid) + "/exe", ec);
      if (!ec) app.bundle_path = exe.string();
    }
    if (auto entry = find_desktop_entry(cls.name); entry && !entry->name.empty()) app.name = entry->name;
    else app.name = cls.name;
    front_window_ = w;
    return app;
  }
  // The app's focused window is the active one found by front_app; X11 names no document.
  std::optional<AxValue> ax_copy_attribute(const AxElement& element, std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (!open() || !front_window_) return std::nullopt;
    if (element.window == 0 && name == "AXFocusedWindow") return AxElement{element.pid, front_window_};
    if (element.window == 0 || name != "AXTitle") return std::nullopt;
    auto ignored = ignore_x_errors(display_);
    std::string title = window_title(static_cast<Window>(element.window));
    if (title.empty()) return std::nullopt;
    return title;
  }
  // Asked by a row's id, the row's browser answers: Chrome's row is also Chromium's.
  std::optional<int32_t> automation_permission_status(const std::string& bundle_id, bool ask) override {
    const auto browser = row_browser(bundle_id);
    return bridge_permission_status(browser.bundle_id, browser.windows, ask);
  }
  GetDataReply send_get_data(const std::string& bundle_id, const ObjectSpecifier& specifier) override {
    return bridge_get_data(browser_windows(bundle_id), specifier);
  }
  bool app_installed(const std::string& bundle_id) override {
    return std::ranges::any_of(browsers_of_row(bundle_id), [](const auto& id) { return browser_desktop_entry(id).has_value(); });
  }
  bool app_running(const std::string& bundle_id) override {
    return std::ranges::any_of(browsers_of_row(bundle_id), [&](const auto& id) { return !browser_windows(id).pids.empty(); });
  }
  // Started for an ask about it: from the launcher that lets its address be read.
  void launch_app_hidden(const std::string& bundle_id) override {
    const auto browser = row_browser(bundle_id).bundle_id;
    launch_browser_hidden(browser, offer_browser_launcher(browser));
  }
  // Of the browsers the row stands for, the one asked about last.
  std::optional<std::string> browser_remedy(const std::string& bundle_id) override {
    for (const auto& id : browsers_of_row(bundle_id))
      if (auto remedy = browser_launcher_remedy(id)) return remedy;
    return std::nullopt;
  }
  std::string app_category(const FrontApp& app) override {
    auto entry = find_desktop_entry(app.bundle_id);
    return entry ? category_for_desktop_categories(entry->categories) : std::string();
  }
  void watch_system_events(SystemEventSink sink) override {
    watch_x11_events(sink);
    watch_logind_events(std::move(sink));
  }
  void begin_activity() override {}
  void end_activity() override {}

 private:
  struct RowBrowser {
    std::string bundle_id;
    BrowserWindows windows;
  };
  // Of the browsers a row stands for, the first that runs, else the first installed.
  RowBrowser row_browser(const std::string& row_bundle_id) {
    const auto browsers = browsers_of_row(row_bundle_id);
    for (const auto& id : browsers)
      if (auto windows = browser_windows(id); !windows.pids.empty()) return {id, std::move(windows)};
    for (const auto& id : browsers)
      if (browser_desktop_entry(id)) return {id, {}};
    return {browsers.front(), {}};
  }

  // The windows the window manager lists whose WM_CLASS names this known browser, and its front
  // one: the active window when it is the browser's, else its top one.
  BrowserWindows browser_windows(const std::string& bundle_id) {
    BrowserWindows out;
    std::lock_guard lock(mutex_);
    if (!open()) return out;
    auto ignored = ignore_x_errors(display_);
    const Window root = DefaultRootWindow(display_);
    const Window active = active_window();
    auto stacking = x11::cardinal_property(display_, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    if (stacking.empty()) stacking = x11::cardinal_property(display_, root, "_NET_CLIENT_LIST", XA_WINDOW);
    Window front = 0;
    bool front_is_active = false;
    // Bottom to top: the last one seen (or the active one) is in front.
    for (const auto w : stacking) {
      if (browser_bundle_for_wm_class(x11::window_class(display_, w).name) != bundle_id) continue;
      if (auto pid = x11::cardinal_property(display_, w, "_NET_WM_PID", XA_CARDINAL); !pid.empty())
        if (std::find(out.pids.begin(), out.pids.end(), static_cast<int>(pid[0])) == out.pids.end())
          out.pids.push_back(static_cast<int>(pid[0]));
      if (front_is_active) continue;
      front = w;
      front_is_active = w == active;
    }
    if (!front) return out;
    out.front.bundle_id = bundle_id;
    if (auto pid = x11::cardinal_property(display_, front, "_NET_WM_PID", XA_CARDINAL); !pid.empty())
      out.front.pid = static_cast<int>(pid[0]);
    out.front.title = window_title(front);
    out.front.bounds = window_bounds(front);
    return out;
  }

  // The window's place on the screen, as the accessibility bus gives its windows'.
  std::optional<platform::WindowBounds> window_bounds(Window w) {
    Window root_ret = 0, child = 0;
    int x = 0, y = 0, root_x = 0, root_y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!tx().p_XGetGeometry(display_, w, &root_ret, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
    if (!tx().p_XTranslateCoordinates(display_, w, root_ret, 0, 0, &root_x, &root_y, &child)) return std::nullopt;
    return platform::WindowBounds{root_x, root_y, static_cast<int>(width), static_cast<int>(height)};
  }

  std::string window_title(Window w) {
    std::string title = x11::text_property(display_, w, "_NET_WM_NAME", XInternAtom(display_, "UTF8_STRING", False));
    if (title.empty()) title = latin1_to_utf8(x11::text_property(display_, w, "WM_NAME", XA_STRING));
    return title;
  }

  // A connection whose server went away is dropped, and a new one tried once.
  bool open() {
    if (display_ && lost_->load()) {
      display_ = nullptr;
      front_window_ = 0;
      tried_ = false;
      retired_.push_back(lost_);  // the dropped connection may still report to it
      lost_ = std::make_shared<std::atomic<bool>>(false);
    }
    if (display_) return true;
    if (!tx().loaded || tried_) return false;
    tried_ = true;
    display_ = tx().p_XOpenDisplay(nullptr);
    if (display_) tx().p_XSetIOErrorExitHandler(display_, note_x11_connection_lost, lost_.get());
    return display_ != nullptr;
  }

  // _NET_ACTIVE_WINDOW, else the input focus walked up to its top-level window.
  Window active_window() {
    const Window root = DefaultRootWindow(display_);
    if (auto active = x11::cardinal_property(display_, root, "_NET_ACTIVE_WINDOW", XA_WINDOW); !active.empty() && active[0])
      return active[0];
    Window focus = 0;
    int revert = 0;
    tx().p_XGetInputFocus(display_, &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    for (Window w = focus;;) {
      Window root_ret = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (!tx().p_XQueryTree(display_, w, &root_ret, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      if (parent == root_ret || parent == 0) return w;
      w = parent;
    }
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  bool tried_ = false;
  std::shared_ptr<std::atomic<bool>> lost_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<std::atomic<bool>>> retired_;
  Window front_window_ = 0;
};

}  // namespace

std::shared_ptr<TrackerPlatform> system_tracker_platform() { return std::make_shared<X11TrackerPlatform>(); }

}  // namespace pellakin::desktop

// Xlib's names again for the files compiled after this one in its batch.
#undef XInternAtom
#undef XGetWindowProperty
#undef XFree
#undef XGetClassHint
