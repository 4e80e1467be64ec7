// The main window's rules through the program itself (scripted shell): deep links, the browser
// sign-in, what may load in the window, downloads and the load watchdog.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto/base64.hpp"
#include "base/crypto/sha256.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;

std::string app_log(const ScriptedApp& app) { return pellakin::testing::read_file(app.log_dir() / "desktop.log"); }

bool log_has(const ScriptedApp& app, const std::string& line) {
  return pellakin::testing::eventually([&] { return app_log(app).find(line) != std::string::npos; });
}

std::string main_url(ScriptedApp& app) {
  auto windows = app.request({{"op", "windows"}});
  for (const auto& w : windows["windows"])
    if (w["label"] == "main") return w["url"];
  return "";
}

// A condition that can take the watchdog's whole 45 s; the guard only keeps a fault from hanging.
bool within_long_guard(const std::function<bool()>& done) {
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < guard) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

std::string url_safe(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// A service that answers its health probe and the token request and stalls every page.
testing::FakeService::Route answering_service() {
  return [](const testing::FakeRequest& r) -> std::optional<std::string> {
    if (r.target == "/api/health") return testing::FakeService::answer(503, "text/plain", "busy");
    if (r.target == "/api/desktop/token") return testing::FakeService::answer(400, "application/json", "{}");
    return std::nullopt;
  };
}

// A service that never answers: the watch's probe waits out its time-out, so what the test does
// meanwhile comes before the offline page.
testing::FakeService::Route silent_service() {
  return [](const testing::FakeRequest&) -> std::optional<std::string> { return std::nullopt; };
}

TEST(MainWindowLinks, DeepLinksOpenTheRecorderAndRefuseWebActions) {
  TempDir home;
  testing::FakeService service(answering_service());
  ScriptedApp app(home.path(), {}, {{"CORVESSA_SERVICE_URL", service.url()}});
  ASSERT_EQ(main_url(app), service.url() + "/dashboard");
  const std::string code(43, 'Z');
  app.request({{"op", "open-urls"},
               {"urls", {"corvessa://runner/enable?code=" + code, "corvessa://connect?code=secretcode&state=secretstate",
                         "corvessa://connect?code=a&state=", "corvessa://video/record/", "corvessa://video/record"}}});
  EXPECT_TRUE(log_has(app, "WARN  corvessa_desktop_lib] deep link: web action refused (NotTheMainWindow); only the "
                           "app's own window may ask"));
  EXPECT_TRUE(log_has(app, "INFO  corvessa_desktop_lib::core] deep link: connect callback ignored (no matching sign-in)"));
  EXPECT_EQ(main_url(app), service.url() + "/dashboard/talk/video/record");
  auto text = app_log(app);
  // The trailing "/" and the empty state are no link of ours.
  std::size_t ignored = 0;
  for (auto at = text.find("deep link: ignored (not a connect callback)"); at != std::string::npos;
       at = text.find("deep link: ignored (not a connect callback)", at + 1))
    ++ignored;
  EXPECT_EQ(ignored, 2u) << text;
  for (const char* secret : {"secretcode", "secretstate", "ZZZZZZZZZZ"}) EXPECT_EQ(text.find(secret), std::string::npos);
}

TEST(MainWindowLinks, SignInOpensTheBrowserAndOnlyTheLatestStateTradesItsVerifier) {
  TempDir home;
  testing::FakeService service(answering_service());
  ScriptedApp app(home.path(), {"--hidden"}, {{"CORVESSA_SERVICE_URL", service.url() + "/"}});
  auto start = [&] {
    return app.request({{"op", "invoke"}, {"window", "tray"}, {"url", "corvessa-app://localhost/index.html"},
                        {"command", "start_sign_in"}});
  };
  ASSERT_EQ(start(), (Json{{"ok", true}, {"value", nullptr}}));
  ASSERT_EQ(start()["ok"], true);
  auto opened = app.request({{"op", "opened"}})["urls"];
  ASSERT_EQ(opened.size(), 2u) << opened;
  // Nothing opens in the window: the sign-in happens in the browser.
  EXPECT_EQ(app.request({{"op", "windows"}})["windows"].size(), 0u);

  struct Page {
    std::string challenge, state;
  };
  auto read_page = [&](const std::string& url) {
    const std::string prefix = service.url() + "/connect/desktop?";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    auto pairs = query_pairs(url.substr(prefix.size()));
    EXPECT_EQ(pairs.size(), 4u);
    std::vector<std::string> keys;
    for (auto& p : pairs) keys.push_back(p.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"challenge", "state", "install_id", "device"}));
    Page page{pairs.at(0).second, pairs.at(1).second};
    EXPECT_EQ(page.challenge.size(), 43u);
    EXPECT_EQ(page.state.size(), 22u);
    EXPECT_FALSE(pairs.at(2).second.empty());
    EXPECT_FALSE(pairs.at(3).second.empty());
    return page;
  };
  Page first = read_page(opened[0]);
  Page second = read_page(opened[1]);
  EXPECT_NE(first.state, second.state);

  // The first page's state was replaced by the second start.
  app.request({{"op", "open-urls"}, {"urls", {"corvessa://connect?code=one&state=" + first.state}}});
  ASSERT_TRUE(log_has(app, "deep link: connect callback ignored (no matching sign-in)"));
  app.request({{"op", "open-urls"}, {"urls", {"corvessa://connect?code=two&state=" + second.state}}});
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    for (auto& r : service.requests())
      if (r.target == "/api/desktop/token") return true;
    return false;
  }));
  // The service refused the code: the sign-in ends with its text.
  EXPECT_TRUE(log_has(app, "INFO  corvessa_desktop_lib::core] sign-in failed"));
  int exchanges = 0;
  for (auto& r : service.requests()) {
    if (r.target != "/api/desktop/token") continue;
    ++exchanges;
    EXPECT_EQ(r.method, "POST");
    auto body = Json::parse(r.body);
    EXPECT_EQ(body["code"], "two");
    std::string verifier = body["verifier"];
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(url_safe(crypto::base64_encode(crypto::digest_bytes(crypto::sha256(verifier)))), second.challenge);
  }
  EXPECT_EQ(exchanges, 1);
  // The same state again finds nothing pending.
  app.request({{"op", "open-urls"}, {"urls", {"corvessa://connect?error=access_denied&state=" + second.state}}});
  app.request({{"op", "quit"}});
  app.wait();
  auto text = app_log(app);
  EXPECT_EQ(text.find(second.state), std::string::npos);
  EXPECT_EQ(text.find("Sign-in was cancelled."), std::string::npos);
}

TEST(MainWindowLinks, CancelledSignInEndsOnceAndLeavesTheCodeUnused) {
  TempDir home;
  testing::FakeService service(answering_service());
  auto env = std::vector<std::pair<std::string, std::string>>{{"CORVESSA_SERVICE_URL", service.url()}};
  ScriptedApp app(home.path(), {"--hidden"}, env);
  ASSERT_EQ(app.request({{"op", "invoke"}, {"window", "tray"}, {"url", "corvessa-app://localhost/index.html"},
                         {"command", "start_sign_in"}})["ok"],
            true);
  std::string url = app.request({{"op", "opened"}})["urls"][0];
  auto state = query_value(url, "state").value_or("");
  app.request({{"op", "open-urls"}, {"urls", {"corvessa://connect?error=x&code=c&state=" + state}}});
  EXPECT_TRUE(log_has(app, "INFO  corvessa_desktop_lib::core] sign-in failed"));
  app.request({{"op", "open-urls"}, {"urls", {"corvessa://connect?code=c&state=" + state}}});
  EXPECT_TRUE(log_has(app, "deep link: connect callback ignored (no matching sign-in)"));
  for (auto& r : service.requests()) EXPECT_NE(r.target, "/api/desktop/token");
}

TEST(MainWindowLinks, TheWindowKeepsToTheServiceAndSendsOtherPagesToTheBrowser) {
  TempDir home;
  testing::FakeService service(answering_service());
  const std::string base = service.url();
  ScriptedApp app(home.path(), {}, {{"CORVESSA_SERVICE_URL", base}});
  auto navigate = [&](const std::string& url, std::optional<std::string> source = std::nullopt) {
    Json op{{"op", "navigate"}, {"window", "main"}, {"url", url}};
    if (source) op["source"] = *source;
    return app.request(op);
  };
  // The home page goes on to the dashboard; an in-app page is remembered once it finished.
  EXPECT_EQ(navigate(base + "/fr/")["url"], base + "/dashboard");
  EXPECT_EQ(navigate(base + "/dashboard/talk")["url"], base + "/dashboard/talk");
  EXPECT_EQ(navigate(base + "/pricing")["url"], base + "/pricing");
  // A public page and another site go to the browser (once within 3 s); the window goes back.
  EXPECT_EQ(navigate(base + "/p/abc")["url"], base + "/pricing");
  EXPECT_EQ(navigate(base + "/p/abc")["url"], base + "/pricing");
  EXPECT_EQ(navigate("https://github.com/settings")["url"], base + "/pricing");
  EXPECT_EQ(navigate("https://github.com/login")["url"], "https://github.com/login");
  EXPECT_EQ(navigate("about:blank")["url"], base + "/pricing");
  EXPECT_EQ(app.request({{"op", "opened"}})["urls"], (Json{base + "/p/abc", "https://github.com/settings"}));
  // Google's refusal of the embedded window: back to the app.
  EXPECT_EQ(navigate("https://accounts.google.com/signin?x=disallowed_useragent")["url"], base + "/pricing");

  // The application's own scheme never loads; its actions only come from the service's pages.
  EXPECT_EQ(navigate("corvessa://open/today", "https://other.example/")["allowed"], false);
  EXPECT_TRUE(log_has(app, "INFO  corvessa_desktop_lib] web action: ignored (NotOnTheDashboard)"));
  EXPECT_EQ(navigate("corvessa://runner/enable?code=short")["allowed"], false);
  EXPECT_TRUE(log_has(app, "INFO  corvessa_desktop_lib] web action: malformed agent request ignored"));
  EXPECT_EQ(navigate("corvessa-app://localhost/index.html")["allowed"], false);
  EXPECT_EQ(navigate("file:///etc/passwd")["allowed"], false);
  EXPECT_EQ(main_url(app), base + "/pricing");
  EXPECT_TRUE(log_has(app, "INFO  corvessa_desktop_lib] sign-in: Google refused the app window"));

  // Downloads never replace a file and refuse a name that climbs out of the folder.
  auto download = [&](const std::string& name) {
    return app.request({{"op", "download"}, {"window", "main"}, {"url", base + "/f"}, {"name", name}, {"content", name}})
        ["path"];
  };
  auto folder = home / "Downloads";
  EXPECT_EQ(download("report.pdf"), (folder / "report.pdf").string());
  EXPECT_EQ(download("report.pdf"), (folder / "report (1).pdf").string());
  EXPECT_EQ(download("../x"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "x"));
  EXPECT_TRUE(log_has(app, "INFO  corvessa_desktop_lib] download finished (ok: true)"));
}

// A page the window keeps that cannot be reached (the account provider's sign-in page, a page of
// the service) shows the did-not-open page for its address at once, not the page before it.
TEST(MainWindowLinks, APageThatCannotBeReachedShowsTheDidNotOpenPageForIt) {
  TempDir home;
  testing::FakeService service(answering_service());
  const std::string base = service.url();
  ScriptedApp app(home.path(), {}, {{"CORVESSA_SERVICE_URL", base}});
  auto navigate = [&](const std::string& url, bool fails) {
    return app.request({{"op", "navigate"}, {"window", "main"}, {"url", url}, {"fails", fails}});
  };
  // The provider's page could not be reached; the service's own, which answers its probe, is slow.
  const std::pair<std::string, const char*> failed[] = {{"https://github.com/login", "offline"},
                                                        {base + "/dashboard/talk", "slow"}};
  for (const auto& [url, why] : failed) {
    SCOPED_TRACE(url);
    ASSERT_EQ(navigate(base + "/dashboard", false)["url"], base + "/dashboard");
    navigate(url, true);
    const std::string shown = "corvessa-app://localhost/loadfail.html?to=" + form_encode(url) + "&why=" + why;
    EXPECT_TRUE(pellakin::testing::eventually([&] { return main_url(app) == shown; })) << main_url(app);
  }
  EXPECT_TRUE(log_has(app, "WARN  corvessa_desktop_lib] main window: a page of another site did not load; showing the "
                           "did-not-open page"));
  EXPECT_TRUE(log_has(app, "WARN  corvessa_desktop_lib] main window: no page arrived (server reachable: true); "
                           "showing the did-not-open page"));
  // Another site's page that fails was never the window's to show.
  ASSERT_EQ(navigate(base + "/dashboard", false)["url"], base + "/dashboard");
  navigate("https://other.example/", true);
  EXPECT_EQ(main_url(app), base + "/dashboard");
}

TEST(MainWindowLinks, WatchdogShowsTheSlowPageWhenTheServiceAnswersButNoPageLoads) {
  TempDir home;
  testing::FakeService service(answering_service());
  ScriptedApp app(home.path(), {}, {{"CORVESSA_SERVICE_URL", service.url()}});
  const std::string dashboard = service.url() + "/dashboard";
  ASSERT_TRUE(within_long_guard([&] { return main_url(app).starts_with("corvessa-app://localhost/loadfail.html"); }));
  EXPECT_EQ(main_url(app), "corvessa-app://localhost/loadfail.html?to=" + form_encode(dashboard) + "&why=slow");
  EXPECT_TRUE(log_has(app, "WARN  corvessa_desktop_lib] main window: no page arrived (server reachable: true); "
                           "showing the did-not-open page"));
  bool probed = false;
  for (auto& r : service.requests()) probed = probed || r.target == "/api/health";
  EXPECT_TRUE(probed);
}

TEST(MainWindowLinks, WatchdogShowsTheOfflinePageForTheNewestArmingOnly) {
  TempDir home;
  testing::FakeService silent(silent_service());
  ScriptedApp app(home.path(), {}, {{"CORVESSA_SERVICE_URL", silent.url()}});
  // The window's start armed the watchdog for the dashboard; the video link arms it anew.
  app.request({{"op", "open-urls"}, {"urls", {"corvessa://video/record"}}});
  const std::string target = silent.url() + "/dashboard/talk/video/record";
  ASSERT_TRUE(within_long_guard([&] { return main_url(app).starts_with("corvessa-app://localhost/loadfail.html"); }));
  EXPECT_EQ(main_url(app), "corvessa-app://localhost/loadfail.html?to=" + form_encode(target) + "&why=offline");
  app.request({{"op", "quit"}});
  app.wait();
  auto text = app_log(app);
  const std::string line = "WARN  corvessa_desktop_lib] main window: no page arrived (server reachable: false)";
  auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "the older arming found a newer one and stood down";
}

// A navigation that ends on a page the window leaves again at once (a blank one, another site's)
// brought no page of the service: the offline page still comes, for the service's page.
TEST(MainWindowLinks, ABlankOrForeignPageLeavesTheWatchdogArmed) {
  TempDir home;
  ScriptedApp app(home.path(), {}, {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9"}});
  const std::string dashboard = "http://127.0.0.1:9/dashboard";
  for (const char* url : {"about:blank", "https://other.example/"})
    EXPECT_EQ(app.request({{"op", "navigate"}, {"window", "main"}, {"url", url}})["url"], dashboard) << url;
  ASSERT_TRUE(within_long_guard([&] { return main_url(app).starts_with("corvessa-app://localhost/loadfail.html"); }));
  EXPECT_EQ(main_url(app), "corvessa-app://localhost/loadfail.html?to=" + form_encode(dashboard) + "&why=offline");
}

// Another site's page reached from the offline page (a link of its own, say) goes to the browser
// and the window back to the service's page: the watch that follows is for that page, not for
// the other site's.
TEST(MainWindowLinks, AForeignPageFromTheOfflinePageLeavesTheServicesPageWatched) {
  TempDir home;
  ScriptedApp app(home.path(), {}, {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9"}});
  const std::string dashboard = "http://127.0.0.1:9/dashboard";
  const std::string offline = "corvessa-app://localhost/loadfail.html?to=" + form_encode(dashboard) + "&why=offline";
  ASSERT_TRUE(within_long_guard([&] { return main_url(app) == offline; })) << main_url(app);
  EXPECT_EQ(app.request({{"op", "navigate"}, {"window", "main"}, {"url", "https://other.example/"}})["url"], dashboard);
  ASSERT_TRUE(within_long_guard([&] { return main_url(app).starts_with("corvessa-app://localhost/loadfail.html"); }));
  EXPECT_EQ(main_url(app), offline);
}

TEST(MainWindowLinks, AReloadThatBringsNoPageGetsTheOfflinePage) {
  TempDir home;
  testing::FakeService silent(silent_service());
  ScriptedApp app(home.path(), {}, {{"CORVESSA_SERVICE_URL", silent.url()}});
  const std::string page = silent.url() + "/dashboard/projects";
  // The page loaded once (the start's watch stands down), then the service went away.
  ASSERT_EQ(app.request({{"op", "navigate"}, {"window", "main"}, {"url", page}})["url"], page);
  app.request({{"op", "menu"}, {"id", "main-reload"}});
  ASSERT_EQ(app.request({{"op", "windows"}})["windows"][0]["reloads"], 1);
  ASSERT_TRUE(within_long_guard([&] { return main_url(app).starts_with("corvessa-app://localhost/loadfail.html"); }));
  EXPECT_EQ(main_url(app), "corvessa-app://localhost/loadfail.html?to=" + form_encode(page) + "&why=offline");
}

Json tray_window(ScriptedApp& app) {
  Json answer = app.request({{"op", "windows"}});
  for (const auto& w : answer["windows"])
    if (w["label"] == "tray") return w;
  return nullptr;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The service's page asks through the app's scheme: only from the dashboard (any in-app page
// with the banner's key for the update kinds), each kind at most once per its interval.
TEST(WebActions, OnlyTheDashboardMayAskAndEachKindIsRateLimited) {
  TempDir home;
  testing::FakeService service(answering_service());
  const std::string base = service.url();
  ScriptedApp app(home.path(), {}, {{"CORVESSA_SERVICE_URL", base}});
  auto navigate = [&](const std::string& url) {
    return app.request({{"op", "navigate"}, {"window", "main"}, {"url", url}});
  };
  const std::string ignored = "INFO  corvessa_desktop_lib] web action: ignored (";

  // Away from the dashboard: refused, whatever the kind.
  for (const char* page : {"/settings", "/dashboardx"}) {
    navigate(base + page);
    EXPECT_EQ(navigate("corvessa://open/today")["allowed"], false);
  }
  EXPECT_TRUE(log_has(app, ignored + "NotOnTheDashboard)"));
  EXPECT_EQ(count_of(app_log(app), ignored + "NotOnTheDashboard)"), 2u);
  // The update kinds want the banner's key.
  navigate(base + "/dashboard/talk");
  navigate("corvessa://update/later?k=0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(log_has(app, ignored + "NotTheBanner)"));

  // No tray icon to open under: nothing opens.
  navigate("corvessa://open/today");
  EXPECT_TRUE(tray_window(app).is_null());
  // With an icon at the right of the top edge: the window opens on the tab, kept on screen.
  app.request({{"op", "tray-icon"}, {"rect", {2800, 0, 44, 24}}, {"scale", 2.0}, {"monitor", {2880, 1800}}});
  navigate("corvessa://voice/note");
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !tray_window(app).is_null(); }));
  Json tray = tray_window(app);
  EXPECT_EQ(tray["url"], "corvessa-app://localhost/index.html?tab=voice");
  EXPECT_EQ(tray["visible"], true);
  EXPECT_EQ(tray["frame"]["title"], "Corvessa tray");
  EXPECT_EQ(tray["frame"]["position"], (Json{2880 - 1440 - 16, 24}));
  EXPECT_EQ(tray["frame"]["decorations"], false);

  // Daily totals are off: a notice and the tracking tab of the open window. A second request
  // right after is dropped (five seconds apart at the least).
  navigate("corvessa://sync/now");
  navigate("corvessa://sync/now");
  EXPECT_TRUE(log_has(app, "INFO  corvessa_desktop_lib] web action: rate limited"));
  EXPECT_EQ(app.request({{"op", "notifications"}})["notifications"],
            (Json{{{"title", "Daily totals are off"}, {"body", "Turn on Send daily totals in the Tracking tab to sync."}}}));
  // The tab's events only: the tracker tells the open tray window of its own changes
  // ("time-changed") whenever they come.
  const Json events = app.request({{"op", "events"}, {"window", "tray"}})["events"];
  Json tabs = Json::array();
  for (const auto& event : events)
    if (event["name"] == "goto-tab") tabs.push_back(event);
  EXPECT_EQ(tabs, (Json{{{"window", "tray"}, {"name", "goto-tab"}, {"payload", "tracking"}}}));

  // Switching agents on needs a sign-in.
  navigate("corvessa://runner/enable?code=" + std::string(43, 'a'));
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return app.request({{"op", "notifications"}})["notifications"].size() == 2; }));
  EXPECT_EQ(app.request({{"op", "notifications"}})["notifications"][1],
            (Json{{"title", "Agents were not switched on"},
                  {"body", "Sign in to the desktop app first (tray icon), then try again."}}));
}

}  // namespace
}  // namespace pellakin::desktop
