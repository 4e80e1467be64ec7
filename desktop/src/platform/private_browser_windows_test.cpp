// Private browser windows and the front-tab read, with real Chromium windows on a virtual display:
// the tracker records no site of a private window, follows the front X window to its own process,
// and a browser that stops answering holds a read no longer than its bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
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

// The program tracking time with Chrome's sites consented, on the browsers' session.
class TrackingApp {
 public:
  explicit TrackingApp(const ChromiumSession& world) {
    home_.write(".local/share/app.corvessa.desktop/time_settings.json",
                R"({"enabled":true,"browsers":{"com.google.Chrome":true}})");
    // Each span is written as soon as it starts, so that a test can see what the tracker sampled,
    // and the tracker samples only on a switch: its periodic sample would hide a missed one.
    app_.emplace(home_.path(), std::vector<std::string>{"--tracker-flush-ms", "0", "--tracker-sample-ms", "3600000"},
                 std::vector<std::pair<std::string, std::string>>{
                     {"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/base/"},
                     {"TZ", "UTC"},
                     {"DISPLAY", world.session().display()},
                     {"DBUS_SESSION_BUS_ADDRESS", world.session().bus_address()},
                     {"NO_AT_BRIDGE", "1"}});
  }
  bool started() {
    return eventually([&] {
      return pellakin::testing::read_file(app_->log_dir() / "desktop.log").find("time tracking on") != std::string::npos;
    });
  }
  const std::string& started_error() const { return app_->started_error(); }
  stdfs::path db() const { return app_->data_dir() / "time.db"; }
  // Quits the program: its time database, written whole.
  stdfs::path quit() {
    app_->request({{"op", "quit"}});
    EXPECT_EQ(app_->wait().code, 0);
    return db();
  }

 private:
  pellakin::testing::TempDir home_;
  std::optional<testing::ScriptedApp> app_;
};

std::string chrome_spans(const stdfs::path& db) {
  return testing::sqlite3_query(db, "SELECT ifnull(u.host, '-') FROM window_event e JOIN app a ON a.id = e.app_id "
                                    "LEFT JOIN str_url u ON u.id = e.url_id WHERE a.bundle_id = 'com.google.Chrome' "
                                    "ORDER BY e.id");
}

// Chrome's spans with no site: a private window's time is one, never more of the work site.
int chrome_spans_without_site(const stdfs::path& db) {
  return std::stoi(testing::sqlite3_query(db, "SELECT count(*) FROM window_event e JOIN app a ON a.id = e.app_id "
                                              "WHERE a.bundle_id = 'com.google.Chrome' AND e.url_id IS NULL"));
}

// Chrome's window of the work page in front, and the program tracking time on its session.
class TrackedWorkWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stdfs::exists(testing::kChromiumProgram)) GTEST_SKIP() << "chromium is not installed";
    world.emplace();
    ASSERT_EQ(world->error(), "");
    auto started = world->start("work", {world->page("127.0.0.1", "work.html", "Work page")});
    ASSERT_TRUE(started) << started.error();
    work = std::move(*started);
    ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "acTa", "URL ").has_value(); }, kChromiumStart))
        << world->active_title() << " " << chrome_answer(*platform, "mode").value_or("(no mode)");
    work_window = world->active_window();
    work_pid = world->active_pid();
    ASSERT_GT(work_pid, 1);
    app.emplace(*world);
    ASSERT_TRUE(app->started()) << app->started_error();
  }
  // The window of `pid` with a private page's title that `known` does not hold yet, added to it.
  void find_new_window(int pid, std::set<std::string>& known, std::string& window, int i) {
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& w : world->windows_of(pid, "^Work page - Chromium$"))
            if (!known.contains(w)) window = w;
          return !window.empty();
        },
        kChromiumStart))
        << i;
    known.insert(window);
  }
  // The private window in front until the read tells it private and the tracker's last span is
  // of it, then the work window until it tells it ordinary and the last span is the work site's.
  void visit(const std::string& window, int i) {
    world->activate(window);
    ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "mode") == "incognito"; }, kChromiumStart)) << i;
    ASSERT_TRUE(eventually([&] { return last_span_site() == "-"; }, kChromiumStart)) << i;
    world->activate(work_window);
    ASSERT_TRUE(eventually([&] { return chrome_answer(*platform, "mode") == "normal"; }, kChromiumStart)) << i;
    ASSERT_TRUE(eventually([&] { return last_span_site() == "127.0.0.1"; }, kChromiumStart)) << i;
  }
  // The site of Chrome's latest span, "-" for none.
  std::string last_span_site() const {
    return testing::sqlite3_query(app->db(), "SELECT ifnull(u.host, '-') FROM window_event e JOIN app a ON a.id = e.app_id "
                                             "LEFT JOIN str_url u ON u.id = e.url_id WHERE a.bundle_id = "
                                             "'com.google.Chrome' ORDER BY e.id DESC LIMIT 1");
  }
  // Quits the program: its database, in which the work page's is the only site.
  stdfs::path quit_with_one_site() {
    const auto db = app->quit();
    EXPECT_EQ(testing::sqlite3_query(db, "SELECT group_concat(DISTINCT host) FROM str_url"), "127.0.0.1")
        << chrome_spans(db);
    return db;
  }

  std::optional<ChromiumSession> world;
  std::shared_ptr<TrackerPlatform> platform = system_tracker_platform();
  process::Child work;
  std::string work_window;
  int work_pid = 0;
  std::optional<TrackingApp> app;
};

TEST_F(TrackedWorkWindow, TheTrackerRecordsNoSiteOfFiftyPrivateWindowsBroughtToTheFront) {
  // The private windows belong to a second browser process of the same window class and show a
  // page of the work page's title: each one and the work window in turn come to the front as an
  // app switch, which the tracker samples at once.
  std::vector<process::Child> private_browser;
  std::set<std::string> windows{work_window};
  int private_pid = 0;
  for (int i = 1; i <= 50; ++i) {
    auto opened = world->start("private", {"--incognito", "--new-window",
                                           world->page("localhost", "p" + std::to_string(i) + ".html", "Work page")});
    ASSERT_TRUE(opened) << opened.error();
    private_browser.push_back(std::move(*opened));
    std::string window;
    if (i == 1) {
      ASSERT_TRUE(eventually(
          [&] {
            window = world->active_window();
            return window != work_window && world->active_title() == "Work page - Chromium";
          },
          kChromiumStart))
          << world->active_title();
      private_pid = world->active_pid();
      windows.insert(window);
    } else {
      // The window manager may leave a background browser's new window behind the active one.
      ASSERT_NO_FATAL_FAILURE(find_new_window(private_pid, windows, window, i));
    }
    visit(window, i);
  }
  const auto db = quit_with_one_site();
  EXPECT_GE(chrome_spans_without_site(db), 25) << chrome_spans(db);
}

// Ctrl+Shift+N, the usual way: the private window opens in the work window's own process, of one
// window class and one process id with it. Each private window is read when it comes to the
// front, and its time is never the work site's.
TEST_F(TrackedWorkWindow, FiftyPrivateWindowsOfTheWorkWindowsOwnProcessChargeNoTimeToItsSite) {
  std::set<std::string> windows{work_window};
  for (int i = 1; i <= 50; ++i) {
    // A second start of the same profile hands its window to the running browser and ends.
    auto opened = world->start("work", {"--incognito", "--new-window",
                                        world->page("localhost", "p" + std::to_string(i) + ".html", "Work page")});
    ASSERT_TRUE(opened) << opened.error();
    (void)opened->wait();
    std::string window;
    ASSERT_NO_FATAL_FAILURE(find_new_window(work_pid, windows, window, i));
    visit(window, i);
  }
  const auto db = quit_with_one_site();
  // Each private window is a span of its own with no site. Read only when the front process
  // changed, a private window that came up over the work window was often not sampled, and its
  // time ran on in the work site's span.
  EXPECT_GE(chrome_spans_without_site(db), 50) << chrome_spans(db);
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
