// Private browser windows and the front-tab read, with real Chromium windows on a virtual display:
// the tracker records no site of a private window, follows the front X window to its own process,
// and a browser that stops answering holds a read no longer than its bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "base/testing/eventually.hpp"
#include "base/text/utf8.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/platform/tracker_platform.hpp"
#include "desktop/src/platform/window_privacy.hpp"
#include "desktop/src/tracker/engine/front_sampler.hpp"
#include "desktop/src/tracker/front_tab_reads.hpp"
#include "desktop/testing/chromium_session.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

namespace stdfs = std::filesystem;
using pellakin::testing::eventually;
using testing::ChromiumSession;

constexpr auto kChromiumStart = std::chrono::seconds(60);

// What the sampler asks a browser's window 1, through the system's platform.
std::optional<std::string> chrome_answer(TrackerPlatform& platform, std::string_view outer, std::string_view inner = {}) {
  auto specifier = tracker::property_specifier(outer, tracker::front_window_specifier());
  if (!inner.empty()) specifier = tracker::property_specifier(inner, std::move(specifier));
  return tracker::apple_event_get_text(platform, "com.google.Chrome", std::move(specifier));
}

std::optional<std::string> sampled_host(TrackerPlatform& platform) {
  tracker::ActivityState state;
  state.accessibility_trusted = true;
  state.consented_browsers.insert("com.google.Chrome");
  const auto sample = tracker::sample_frontmost(state, platform, nullptr, 1000);
  return sample ? sample->host : std::nullopt;
}

// The front X window's id once its title is `title`.
std::string window_titled(const ChromiumSession& world, const std::string& title) {
  std::string window;
  eventually(
      [&] {
        if (world.active_title() != title) return false;
        window = world.active_window();
        return !window.empty();
      },
      kChromiumStart);
  return window;
}

std::string sqlite_rows(const stdfs::path& db, const std::string& sql) {
  process::Command cmd("sqlite3");
  cmd.args({"-batch", "-cmd", ".timeout 5000", db.string(), sql});
  auto out = process::run(std::move(cmd));
  if (!out) return "run failed: " + out.error();
  std::string text = out->out + out->err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(PrivateBrowserWindows, EveryKnownBrowsersPrivateTitleIsPrivateByOneRule) {
  struct Case {
    const char* bundle;
    const char* wm_class;
    const char* title;
    platform::WindowPrivacy expected;
  };
  using P = platform::WindowPrivacy;
  const Case cases[] = {
      {"com.google.Chrome", "Google-chrome", "Inbox - Google Chrome (Incognito)", P::private_browsing},
      {"com.brave.Browser", "Brave-browser", "Inbox - Brave - Private Window", P::private_browsing},
      {"ai.perplexity.comet", "Comet", "Inbox - Comet (Incognito)", P::private_browsing},
      {"com.google.Chrome", "Google-chrome", "Inbox - Google Chrome", P::ordinary},
      {"ai.perplexity.comet", "Comet", "Inbox - Comet", P::ordinary},
  };
  for (const auto& c : cases) {
    // As the front-tab read names the window (the known browser's id), and as the recording's
    // window list does (the window class).
    const platform::WindowDescription by_bundle{"", c.bundle, c.title, 0, 100};
    const platform::WindowDescription by_class{platform::app_name_from_wm_class(c.wm_class),
                                               text::to_lower(c.wm_class), c.title, 0, 100};
    EXPECT_EQ(platform::window_privacy(by_bundle, 1), c.expected) << c.bundle << " " << c.title;
    EXPECT_EQ(platform::window_privacy(by_class, 1), c.expected) << c.wm_class << " " << c.title;
  }
}

TEST(PrivateBrowserWindows, TheTrackerRecordsNoSiteOfFiftyPrivateWindowsBroughtToTheFront) {
  if (!stdfs::exists(testing::kChromiumProgram)) GTEST_SKIP() << "chromium is not installed";
  ChromiumSession world;
  ASSERT_EQ(world.error(), "");
  auto platform = system_tracker_platform();
  auto normal = world.start("profile", {world.page("127.0.0.1", "work.html", "Work page")});
  ASSERT_TRUE(normal) << normal.error();
  ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "acTa", "URL ").has_value(); }, kChromiumStart));
  const std::string work_window = world.active_window();

  // Another program's window to switch to between the private ones: each comes to the front as
  // an app switch, which the tracker samples at once.
  process::Command other("xmessage");
  other.args({"-title", "Other program", "another program"});
  world.session().apply(other);
  other.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto other_started = other.spawn();
  ASSERT_TRUE(other_started) << other_started.error();
  const std::string other_window = window_titled(world, "Other program");
  ASSERT_FALSE(other_window.empty()) << world.active_title();
  world.activate(work_window);

  pellakin::testing::TempDir home;
  home.write(".local/share/app.corvessa.desktop/time_settings.json",
             R"({"enabled":true,"browsers":{"com.google.Chrome":true}})");
  testing::ScriptedApp app(home.path(), {},
                           {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/base/"},
                            {"TZ", "UTC"},
                            {"DISPLAY", world.session().display()},
                            {"DBUS_SESSION_BUS_ADDRESS", world.session().bus_address()},
                            {"NO_AT_BRIDGE", "1"}});
  ASSERT_TRUE(eventually([&] {
    return pellakin::testing::read_file(app.log_dir() / "desktop.log").find("time tracking on") != std::string::npos;
  })) << app.started_error();

  // The work page comes to the front again with tracking on: its site is recorded.
  world.activate(other_window);
  world.activate(work_window);
  ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "mode") == "normal"; }, kChromiumStart));
  for (int i = 1; i <= 50; ++i) {
    world.activate(other_window);
    const std::string title = "Private " + std::to_string(i);
    auto opened = world.start("profile", {"--incognito", world.page("localhost", "p" + std::to_string(i) + ".html", title)});
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_FALSE(window_titled(world, title + " - Chromium").empty()) << i << ": " << world.active_title();
    // By the time the read tells it private, the tracker has sampled the switch too.
    ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "mode") == "incognito"; }, kChromiumStart)) << i;
  }
  world.activate(other_window);
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);

  const auto db = app.data_dir() / "time.db";
  // The work page is the one site; the browser itself was recorded again and again without one.
  EXPECT_EQ(sqlite_rows(db, "SELECT group_concat(u.host) FROM window_event e JOIN str_url u ON u.id = e.url_id"),
            "127.0.0.1")
      << sqlite_rows(db, "SELECT a.bundle_id, e.url_id, e.end_ms - e.start_ms FROM window_event e JOIN app a ON a.id = e.app_id")
      << pellakin::testing::read_file(app.log_dir() / "desktop.log");
  EXPECT_EQ(sqlite_rows(db, "SELECT count(*) FROM str_url WHERE host = 'localhost'"), "0");
  EXPECT_EQ(sqlite_rows(db, "SELECT count(*) > 10 FROM window_event e JOIN app a ON a.id = e.app_id "
                            "WHERE a.bundle_id = 'com.google.Chrome' AND e.url_id IS NULL"),
            "1");
}

TEST(PrivateBrowserWindows, TwoBrowserProcessesOfOneClassAreReadByTheFrontWindowsOwnProcess) {
  if (!stdfs::exists(testing::kChromiumProgram)) GTEST_SKIP() << "chromium is not installed";
  ChromiumSession world;
  ASSERT_EQ(world.error(), "");
  auto platform = system_tracker_platform();
  // One title for both windows, and the window manager puts both at one place: only the process
  // tells them apart.
  auto work = world.start("first", {world.page("127.0.0.1", "work.html", "Same page")});
  ASSERT_TRUE(work) << work.error();
  ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "acTa", "URL ").has_value(); }, kChromiumStart));
  const std::string work_window = world.active_window();
  auto hidden = world.start("second", {"--incognito", world.page("localhost", "private.html", "Same page")});
  ASSERT_TRUE(hidden) << hidden.error();
  ASSERT_TRUE(eventually([&] { return world.active_window() != work_window && world.active_title() == "Same page - Chromium"; },
                         kChromiumStart));
  const std::string private_window = world.active_window();

  for (int round = 0; round < 3; ++round) {
    world.activate(private_window);
    ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "mode") == "incognito"; }, kChromiumStart)) << round;
    EXPECT_EQ(chrome_answer(*platform, "acTa", "URL "), std::nullopt) << round;
    EXPECT_EQ(sampled_host(*platform), std::nullopt) << round;
    world.activate(work_window);
    ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "mode") == "normal"; }, kChromiumStart)) << round;
    EXPECT_EQ(sampled_host(*platform), "127.0.0.1") << round;
  }
}

TEST(PrivateBrowserWindows, ABrowserThatStopsAnsweringEndsTheReadWithinItsSecondAndALaterReadWorks) {
  if (!stdfs::exists(testing::kChromiumProgram)) GTEST_SKIP() << "chromium is not installed";
  ChromiumSession world;
  ASSERT_EQ(world.error(), "");
  auto platform = system_tracker_platform();
  auto browser = world.start("profile", {world.page("127.0.0.1", "work.html", "Work page")});
  ASSERT_TRUE(browser) << browser.error();
  const auto address = world.page("127.0.0.1", "work.html", "Work page");
  ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "acTa", "URL ") == address; }, kChromiumStart));

  // Stopped, the browser answers no call of the read: the read gives up at its bound, as the
  // system's events do when an app does not answer, and reports nothing of the window.
  const int owner = world.active_pid();
  ASSERT_GT(owner, 1);
  ASSERT_EQ(::kill(owner, SIGSTOP), 0);
  ObjectSpecifier mode = *tracker::property_specifier("mode", tracker::front_window_specifier());
  const auto stalled = platform->send_get_data("com.google.Chrome", mode);
  ::kill(owner, SIGCONT);
  EXPECT_EQ(stalled.send_status, -1712);
  EXPECT_EQ(stalled.direct_text, std::nullopt);
  EXPECT_TRUE(eventually([&] { return chrome_answer(*platform, "acTa", "URL ") == address; }, kChromiumStart));
  EXPECT_EQ(chrome_answer(*platform, "mode"), "normal");
}

}  // namespace
}  // namespace pellakin::desktop
