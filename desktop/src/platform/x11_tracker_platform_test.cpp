// The tracker's X11 back end on a virtual display, with windows this test makes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <fstream>
#include <thread>

#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/session_bus.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/virtual_display.hpp"
#include "desktop/src/platform/tracker_platform.hpp"
#include "desktop/src/tracker/front_tab_reads.hpp"
#include "desktop/src/tracker/sampler/front_sampler.hpp"
#include "desktop/src/tracker/tracker_handle.hpp"
#include "desktop/testing/scripted_app.hpp"

// Last: Xlib's macros (Status, None, Bool) would clash with the project's names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace pellakin::desktop {
namespace {

// The few Xlib calls the test needs to make a window, opened at run time as the app does.
struct TestXlib {
  void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  template <class F>
  F get(const char* name) const {
    return reinterpret_cast<F>(dlsym(lib, name));
  }
  decltype(&::XOpenDisplay) open = get<decltype(&::XOpenDisplay)>("XOpenDisplay");
  decltype(&::XCloseDisplay) close = get<decltype(&::XCloseDisplay)>("XCloseDisplay");
  decltype(&::XCreateSimpleWindow) create = get<decltype(&::XCreateSimpleWindow)>("XCreateSimpleWindow");
  decltype(&::XInternAtom) atom = get<decltype(&::XInternAtom)>("XInternAtom");
  decltype(&::XChangeProperty) change = get<decltype(&::XChangeProperty)>("XChangeProperty");
  decltype(&::XSync) sync = get<decltype(&::XSync)>("XSync");
  decltype(&::XDestroyWindow) destroy = get<decltype(&::XDestroyWindow)>("XDestroyWindow");
  decltype(&::XForceScreenSaver) force_saver = get<decltype(&::XForceScreenSaver)>("XForceScreenSaver");
};

void set_text(const TestXlib& x, Display* d, Window w, const char* name, const char* type, std::string_view value) {
  x.change(d, w, x.atom(d, name, False), x.atom(d, type, False), 8, PropModeReplace,
           reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
}

Window make_window(const TestXlib& x, Display* d, std::string_view wm_class, std::string_view title) {
  const Window root = DefaultRootWindow(d);
  const Window w = x.create(d, root, 0, 0, 50, 50, 0, 0, 0);
  const std::string cls = std::string(wm_class) + '\0' + std::string(wm_class) + '\0';
  set_text(x, d, w, "WM_CLASS", "STRING", cls);
  set_text(x, d, w, "_NET_WM_NAME", "UTF8_STRING", title);
  const long pid = getpid();
  x.change(d, w, x.atom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
           reinterpret_cast<const unsigned char*>(&pid), 1);
  long active = static_cast<long>(w);
  x.change(d, root, x.atom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
           reinterpret_cast<const unsigned char*>(&active), 1);
  x.sync(d, False);
  return w;
}

TEST(X11TrackerPlatform, TheActiveWindowIsSampledThroughThePrivacyRules) {
  pellakin::testing::VirtualDisplay screen;
  ASSERT_FALSE(screen.display().empty());
  pellakin::testing::TempDir data;
  std::filesystem::create_directories(data.path() / "applications");
  std::ofstream(data.path() / "applications" / "com.example.Editor.desktop")
      << "[Desktop Entry]\nName=Example Editor\nCategories=Utility;Development;\n[Desktop Action x]\nName=Other\n";
  ::setenv("DISPLAY", screen.display().c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  const std::string home = "/home/ada";

  TestXlib x;
  Display* d = x.open(screen.display().c_str());
  ASSERT_TRUE(d);
  make_window(x, d, "com.example.Editor", "Invoice 1234567 for bob@example.com");

  auto platform = system_tracker_platform();
  // Trusted once a window manager says it names the active window.
  EXPECT_FALSE(platform->accessibility_trusted());
  const long supported[] = {static_cast<long>(x.atom(d, "_NET_WM_NAME", False)),
                            static_cast<long>(x.atom(d, "_NET_ACTIVE_WINDOW", False))};
  x.change(d, DefaultRootWindow(d), x.atom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
           reinterpret_cast<const unsigned char*>(supported), 2);
  x.sync(d, False);
  EXPECT_TRUE(platform->accessibility_trusted());
  EXPECT_TRUE(platform->has_idle_source());
  EXPECT_GE(platform->idle_seconds().value_or(-1), 0);
  auto app = platform->front_app();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundle_id, "com.example.Editor");
  EXPECT_EQ(app->name, "Example Editor");
  EXPECT_EQ(app->pid, getpid());
  EXPECT_EQ(app->bundle_path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(platform->app_category(*app), "public.app-category.utilities");

  tracker::ActivityState state;
  state.home_folder = home;
  state.accessibility_trusted = true;
  auto sample = tracker::sample_frontmost(state, *platform, nullptr, 1000);
  ASSERT_TRUE(sample);
  // X11 names no window's document.
  EXPECT_EQ(sample->bundle_id + " | " + sample->title.value_or("") + " | " + sample->document.value_or("none"),
            "com.example.Editor | Invoice {n} for {email} | none");

  // Another window becomes active: the next sample is of it; a browser is not asked without
  // consent, and its title is never kept.
  make_window(x, d, "com.google.Chrome", "Bank statement");
  sample = tracker::sample_frontmost(state, *platform, nullptr, 2000);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->bundle_id, "com.google.Chrome");
  EXPECT_EQ(sample->name, "com.google.Chrome");
  EXPECT_FALSE(sample->title);
  x.close(d);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("DISPLAY");
}

// The window manager names a window that has just closed: every read of it fails with BadWindow,
// which Xlib's default handler answers by ending the process. Run in a child, as that end would
// take the test program with it.
TEST(X11TrackerPlatform, AWindowThatHasJustClosedEndsNoRead) {
  pellakin::testing::VirtualDisplay screen;
  ASSERT_FALSE(screen.display().empty());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DISPLAY", screen.display().c_str(), 1);
        TestXlib x;
        Display* d = x.open(screen.display().c_str());
        if (!d) std::_Exit(2);
        auto platform = system_tracker_platform();
        make_window(x, d, "com.example.Editor", "one");
        if (!platform->front_app()) std::_Exit(3);
        const Window gone = make_window(x, d, "com.google.Chrome", "closing");
        x.destroy(d, gone);
        x.change(d, DefaultRootWindow(d), x.atom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32,
                 PropModeReplace, reinterpret_cast<const unsigned char*>(&gone), 1);
        x.sync(d, False);
        if (platform->front_app()) std::_Exit(4);
        if (platform->app_running("com.google.Chrome")) std::_Exit(5);
        if (platform->ax_copy_attribute(AxElement{0, gone}, "AXTitle")) std::_Exit(6);
        // The watcher's first read is of the closed window; it still sees the next switch.
        std::atomic<int> switches = 0;
        platform->watch_system_events([&](const tracker::SystemEvent& e) {
          if (e.kind == tracker::SystemEvent::Kind::app_activated) ++switches;
        });
        // Its thread may start late: switches until it sees one, then the closed window in front again.
        int n = 0;
        bool seen = pellakin::testing::eventually([&] {
          make_window(x, d, ++n % 2 ? "com.example.Viewer" : "com.example.Editor", "three");
          return switches.load() >= 1;
        });
        const int before = switches.load();
        const long closed = static_cast<long>(gone);
        x.change(d, DefaultRootWindow(d), x.atom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                 reinterpret_cast<const unsigned char*>(&closed), 1);
        x.sync(d, False);
        make_window(x, d, "com.example.Last", "four");
        seen = seen && pellakin::testing::eventually([&] { return switches.load() > before; });
        std::_Exit(seen ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
}

// The child of the test above ends with _Exit, past its own display's destructor: the server
// still ends with it, never left running beside the tests.
TEST(X11TrackerPlatform, TheServerOfAChildThatEndsWithoutUnwindingEndsWithIt) {
  // The child runs this body again: it reads the file the first run named.
  pellakin::testing::TempDir dir;
  const char* named = ::getenv("PK_TEST_SERVER_PID_FILE");
  const std::string pid_file = named ? named : (dir / "server.pid").string();
  ::setenv("PK_TEST_SERVER_PID_FILE", pid_file.c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pellakin::testing::VirtualDisplay screen;
        if (screen.display().empty()) std::_Exit(2);
        // The server is this process's child.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
          std::ifstream stat(entry.path() / "stat");
          std::string line;
          if (!std::getline(stat, line) || line.find("(Xvfb)") == std::string::npos) continue;
          std::istringstream after(line.substr(line.rfind(')') + 2));
          char state;
          long parent = 0;
          if (after >> state >> parent && parent == ::getpid()) {
            std::ofstream(pid_file) << entry.path().filename().string();
            std::_Exit(0);
          }
        }
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("PK_TEST_SERVER_PID_FILE");
  long pid = 0;
  ASSERT_TRUE(std::ifstream(pid_file) >> pid);
  // Gone, or a zombie its new parent has yet to reap.
  const auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 3, ") Z") == 0;
  };
  EXPECT_TRUE(pellakin::testing::eventually(ended)) << "Xvfb " << pid << " outlived its test process";
  if (!ended()) ::kill(static_cast<pid_t>(pid), SIGTERM);
}

TEST(X11TrackerPlatform, SwitchesScreenSaverAndLogindSignalsBecomeSystemEvents) {
  pellakin::testing::VirtualDisplay screen;
  ASSERT_FALSE(screen.display().empty());
  pellakin::testing::TempDir dir;
  auto bus = pellakin::testing::start_session_bus(dir.path() / "bus");
  ASSERT_TRUE(bus) << bus.error();
  const std::string address = "unix:path=" + (dir.path() / "bus").string();
  ::setenv("DISPLAY", screen.display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("CORVESSA_LOGIND_BUS", "session", 1);
  // logind names this login's session; another login's lock is not this one's.
  process::Command fake_logind("/usr/bin/python3");
  fake_logind.arg((testing::source_path(__FILE__).parent_path() / "../../testing/fake_logind.py").string());
  fake_logind.arg("/org/freedesktop/login1/session/_31");
  fake_logind.env("DBUS_SESSION_BUS_ADDRESS", address);
  fake_logind.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  auto logind = fake_logind.spawn();
  ASSERT_TRUE(logind) << logind.error();
  char ready[6] = {};
  ASSERT_EQ(::read(logind->stdout_pipe().get(), ready, 5), 5) << "the stand-in logind did not start";

  TestXlib x;
  Display* d = x.open(screen.display().c_str());
  ASSERT_TRUE(d);
  make_window(x, d, "com.example.Editor", "one");

  // Shared with the watchers, which outlive the test.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> events;
  };
  auto log = std::make_shared<Seen>();
  auto platform = system_tracker_platform();
  platform->watch_system_events([log](const tracker::SystemEvent& e) {
    using K = tracker::SystemEvent::Kind;
    const char* names[] = {"app", "sleep", "power_off", "wake", "locked", "unlocked", "access"};
    std::lock_guard lock(log->mutex);
    log->events.push_back(std::string(names[static_cast<int>(e.kind)]) + (e.kind == K::locked ? ":" + e.reason : "") +
                   (e.kind == K::unlocked ? (e.write_unlock ? ":write" : ":quiet") : ""));
  });
  auto wait_for = [&](const std::vector<std::string>& expected) {
    return pellakin::testing::eventually([&] {
      std::lock_guard lock(log->mutex);
      return log->events == expected;
    });
  };
  auto seen = [&] {
    std::lock_guard lock(log->mutex);
    std::string text;
    for (const auto& e : log->events) text += e + " ";
    return text;
  };
  // Another window of the same process is a switch (a browser opens its private windows in the
  // process of its others); the same window named active again is none.
  const Window two = make_window(x, d, "com.example.Editor", "two");
  // Each switch seen before the next: the watcher reads the front window as it is when it
  // wakes, so two switches in the same instant are one.
  ASSERT_TRUE(wait_for({"app"})) << seen();
  long active = static_cast<long>(two);
  x.change(d, DefaultRootWindow(d), x.atom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
           reinterpret_cast<const unsigned char*>(&active), 1);
  x.sync(d, False);
  make_window(x, d, "com.example.Viewer", "three");
  ASSERT_TRUE(wait_for({"app", "app"})) << seen();
  x.force_saver(d, ScreenSaverActive);
  x.sync(d, False);
  ASSERT_TRUE(wait_for({"app", "app", "locked:screensaver"}));
  x.force_saver(d, ScreenSaverReset);
  x.sync(d, False);
  ASSERT_TRUE(wait_for({"app", "app", "locked:screensaver", "unlocked:quiet"}));

  auto send = [&](const std::string& path, const std::string& member, std::optional<std::string> arg) {
    process::Command c("dbus-send");
    c.args({"--bus=" + address, "--type=signal", path, member});
    if (arg) c.arg(*arg);
    auto out = process::run(c);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error());
  };
  send("/org/freedesktop/login1/session/_32", "org.freedesktop.login1.Session.Lock", std::nullopt);
  send("/org/freedesktop/login1/session/_31", "org.freedesktop.login1.Session.Lock", std::nullopt);
  send("/org/freedesktop/login1/session/_32", "org.freedesktop.login1.Session.Unlock", std::nullopt);
  send("/org/freedesktop/login1/session/_31", "org.freedesktop.login1.Session.Unlock", std::nullopt);
  send("/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForSleep", "boolean:true");
  send("/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForSleep", "boolean:false");
  send("/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForShutdown", "boolean:false");
  send("/org/freedesktop/login1", "org.freedesktop.login1.Manager.PrepareForShutdown", "boolean:true");
  EXPECT_TRUE(wait_for({"app", "app", "locked:screensaver", "unlocked:quiet", "locked:lock", "unlocked:write", "sleep", "wake",
                        "power_off"}));
  x.close(d);
  ::unsetenv("CORVESSA_LOGIND_BUS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  // The watchers outlive this test: the display and the bus going away must not end the program.
}

// The whole program on the display: a focus session with a video app in front earns a nudge.
TEST(X11TrackerPlatform, AFocusSessionWithAVideoAppInFrontNudgesTheUserBack) {
  pellakin::testing::VirtualDisplay screen;
  ASSERT_FALSE(screen.display().empty());
  pellakin::testing::TempDir home;
  home.write(".local/share/app.corvessa.desktop/time_settings.json", R"({"enabled":true})");
  TestXlib x;
  Display* d = x.open(screen.display().c_str());
  ASSERT_TRUE(d);
  // A window manager's word that it names the active window: the sampler reads nothing without it.
  const long supported[] = {static_cast<long>(x.atom(d, "_NET_ACTIVE_WINDOW", False))};
  x.change(d, DefaultRootWindow(d), x.atom(d, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
           reinterpret_cast<const unsigned char*>(supported), 1);
  make_window(x, d, "com.example.Editor", "notes");
  testing::ScriptedApp app(home.path(), {}, {{"DISPLAY", screen.display()}, {"TZ", "UTC"}});
  auto invoke = [&](const std::string& command, Json args) {
    return app.request({{"op", "invoke"},
                        {"window", "tray"},
                        {"url", "corvessa-app://localhost/index.html"},
                        {"command", command},
                        {"args", std::move(args)}});
  };
  ASSERT_EQ(invoke("focus_start", {{"plannedMinutes", 25}})["ok"], true);
  make_window(x, d, "com.netflix.Netflix", "Episode 1");
  // The streak needs 30 s of the wall clock, sampled every 10 s: well within a minute.
  bool nudged = false;
  for (int round = 0; round < 9 && !nudged; ++round)
    nudged = pellakin::testing::eventually(
        [&] { return !app.request({{"op", "notifications"}})["notifications"].empty(); });
  ASSERT_TRUE(nudged);
  EXPECT_EQ(app.request({{"op", "notifications"}})["notifications"][0],
            (Json{{"title", "Back to your focus"},
                  {"body", "com.netflix.Netflix for 1 min. Your focus session is still running."}}));
  const auto done = invoke("focus_complete", {{"completeTask", false}});
  ASSERT_EQ(done["ok"], true) << done;
  // Between the first nudge and the next, two minutes on.
  EXPECT_TRUE(done["value"]["message"].get<std::string>().ends_with(" min focused, 1 distraction nudges.")) << done;
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
  x.close(d);
}

}  // namespace
}  // namespace pellakin::desktop
