// Private browser windows and the front-tab read, with real Chromium windows on a virtual display:
// the tracker records no site of a private window, follows the front X window to its own process,
// and a browser that stops answering holds a read no longer than its bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>

#include "base/testing/eventually.hpp"
#include "base/text/utf8.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/platform/tracker_platform.hpp"
#include "desktop/src/platform/window_privacy.hpp"
#include "desktop/src/tracker/sampler/front_sampler.hpp"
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
  auto work = world.start("work", {world.page("127.0.0.1", "work.html", "Work page")});
  ASSERT_TRUE(work) << work.error();
  ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "acTa", "URL ").has_value(); }, kChromiumStart))
      << world.active_title() << " " << chrome_answer(*platform, "mode").value_or("(no mode)");
  const std::string work_window = world.active_window();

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

  // The private windows belong to a second browser process of the same window class and show a
  // page of the work page's title: each one and the work window in turn come to the front as an
  // app switch, which the tracker samples at once.
  std::vector<process::Child> private_browser;
  std::set<std::string> windows{work_window};
  int private_pid = 0;
  for (int i = 1; i <= 50; ++i) {
    auto opened = world.start("private", {"--incognito", "--new-window", world.page("localhost", "p" + std::to_string(i) + ".html", "Work page")});
    ASSERT_TRUE(opened) << opened.error();
    private_browser.push_back(std::move(*opened));
    std::string window;
    if (i == 1) {
      ASSERT_TRUE(eventually(
          [&] {
            window = world.active_window();
            return window != work_window && world.active_title() == "Work page - Chromium";
          },
          kChromiumStart))
          << world.active_title();
      private_pid = world.active_pid();
    } else {
      // The window manager may leave a background browser's new window behind the active one.
      ASSERT_TRUE(eventually(
          [&] {
            for (const auto& w : world.windows_of(private_pid, "^Work page - Chromium$"))
              if (!windows.contains(w)) window = w;
            return !window.empty();
          },
          kChromiumStart))
          << i;
      world.activate(window);
    }
    windows.insert(window);
    // By the time the read tells it private, the tracker has sampled the switch too.
    ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "mode") == "incognito"; }, kChromiumStart)) << i;
    world.activate(work_window);
    ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "mode") == "normal"; }, kChromiumStart)) << i;
  }
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);

  const auto db = app.data_dir() / "time.db";
  const auto rows = [&] {
    return testing::sqlite3_query(db, "SELECT ifnull(u.host, '-') FROM window_event e JOIN app a ON a.id = e.app_id "
                           "LEFT JOIN str_url u ON u.id = e.url_id WHERE a.bundle_id = 'com.google.Chrome' ORDER BY e.id");
  };
  EXPECT_EQ(testing::sqlite3_query(db, "SELECT group_concat(DISTINCT host) FROM str_url"), "127.0.0.1") << rows();
  // Time in a private window is a span of the browser with no site, never more of the work site.
  EXPECT_EQ(testing::sqlite3_query(db, "SELECT count(*) >= 25 FROM window_event e JOIN app a ON a.id = e.app_id "
                            "WHERE a.bundle_id = 'com.google.Chrome' AND e.url_id IS NULL"),
            "1")
      << rows();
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
