// The main window on the GTK shell in a desktop session of its own: the load-failure page when
// the service cannot be reached or a page the window was sent to fails to load, links from the
// system handed over by a second start, pages of other sites sent to the browser, downloads that
// never replace a file, and the video page's reads and playback of project media.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/http_client.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/media_fixtures.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/src/video/store.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
namespace stdfs = std::filesystem;

// A loopback port with nothing listening on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The program in the session, with a private home whose browser is a script that writes down
// each address it gets, and whose Downloads folder is home/Downloads.
process::Command program(const testing::DesktopSession& session, const TempDir& home, const std::string& service_url,
                         const std::string& name = "corvessa-desktop") {
  process::Command cmd(testing::desktop_bin_dir() + "/" + name);
  session.apply(cmd);
  cmd.env("HOME", home.path().string())
      .env("XDG_DATA_HOME", (home / "data").string())
      .env("XDG_CONFIG_HOME", (home / "config").string())
      .env("XDG_STATE_HOME", (home / "state").string())
      .env("CORVESSA_SERVICE_URL", service_url)
      .env_remove("CORVESSA_LOG");
  cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0");
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  return cmd;
}

void prepare_home(const TempDir& home) {
  auto browser = home / "fake-browser.sh";
  ASSERT_TRUE(fs::write_file_atomic(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (home / "opened.txt").string() + "'\n"));
  ::chmod(browser.c_str(), 0700);
  home.write("data/applications/fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + browser.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  home.write("config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
             "x-scheme-handler/https=fake-browser.desktop\n");
  home.write("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + (home / "Downloads").string() + "\"\n");
}

std::string app_log(const TempDir& home) {
  return pellakin::testing::read_file(home / "state/app.corvessa.desktop/desktop.log");
}

// Waits out the watchdog (`rounds` of the ten-second guard) for its line, then finds the page on
// the screen: its dark background and its green retry button (the address was a web one).
void expect_load_failure_page(const testing::DesktopSession& session, const TempDir& home, bool reachable, int rounds) {
  const std::string line = fmt::format(
      "WARN  corvessa_desktop_lib] main window: no page arrived (server reachable: {}); showing the did-not-open page",
      reachable);
  bool logged = false;
  for (int i = 0; i < rounds && !logged; ++i)
    logged = pellakin::testing::eventually([&] { return app_log(home).find(line) != std::string::npos; });
  ASSERT_TRUE(logged) << app_log(home);
  auto shot = (home / "shot.png").string();
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    session.output({"import", "-window", "root", shot});
    auto colours = session.output({"convert", shot, "-format", "%c", "histogram:info:-"});
    return colours.find("#0B0D0C") != std::string::npos && colours.find("#34B88A") != std::string::npos;
  }));
}

// The main window's load starts the log shows before the load-failure page's line.
int loads_before_failure_page(const TempDir& home) {
  const std::string log = app_log(home);
  const std::string before = log.substr(0, log.find("main window: no page arrived"));
  int loads = 0;
  for (auto at = before.find("window main: load started"); at != std::string::npos;
       at = before.find("window main: load started", at + 1))
    ++loads;
  return loads;
}

// Both ways a service can be out of reach: a port the web view refuses outright (it commits a blank
// page and reports no failure) and a port nothing listens on. Either way the window gets the
// load-failure page once the probe finds no service, and says so once in its log; meanwhile the
// program waits: the refused port starts no more loads than the closed one, not the dashboard
// tried over and over.
TEST(GtkMainWindow, AnUnreachableServiceGivesTheLoadFailurePageWithItsRetry) {
  std::map<std::string, int> loads;
  for (const auto& [name, port] : {std::pair{"closed", closed_port()}, {"refused", 9}}) {
    SCOPED_TRACE(name);
    TempDir home;
    prepare_home(home);
    testing::DesktopSession session(home.path());
    ASSERT_EQ(session.error(), "");
    auto cmd = program(session, home, "http://127.0.0.1:" + std::to_string(port));
    cmd.env("CORVESSA_LOG", "info,corvessa_desktop_lib=debug");
    auto app = cmd.spawn();
    ASSERT_TRUE(app) << app.error();
    expect_load_failure_page(session, home, false, 6);
    loads[name] = loads_before_failure_page(home);
    // Once: the window's first navigation, decided after the watch had already ended, does not
    // start another watch.
    const std::string log = app_log(home), line = "main window: no page arrived";
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
    ::kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->wait()->code, 0);
  }
  // The failure page comes as soon as the probe ends, so the closed port may start no load at all.
  EXPECT_LE(loads["refused"], loads["closed"]);
}

TEST(GtkMainWindow, AServiceThatAnswersButSendsNoPageGetsTheSlowLoadFailurePage) {
  TempDir home;
  prepare_home(home);
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  testing::FakeService service([](const testing::FakeRequest& r) -> std::optional<std::string> {
    if (r.target == "/api/health") return testing::FakeService::answer(500, "text/plain", "down for a moment");
    return std::nullopt;  // pages never come
  });
  auto app = program(session, home, service.url()).spawn();
  ASSERT_TRUE(app) << app.error();
  // About 45 s after the window opened.
  expect_load_failure_page(session, home, true, 12);
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

// Where the screen holds `colour`: the centre of the box around its pixels, none when it holds none.
std::optional<std::pair<int, int>> centre_of_colour(const testing::DesktopSession& session, const std::string& shot,
                                                    const std::string& colour) {
  // "WxH+X+Y" of the trimmed mask.
  const std::string box = session.output(
      {"convert", shot, "-fill", "black", "+opaque", colour, "-fill", "white", "-opaque", colour, "-trim", "-format",
       "%w %h %X %Y", "info:-"});
  int w = 0, h = 0, x = 0, y = 0;
  if (std::sscanf(box.c_str(), "%d %d %d %d", &w, &h, &x, &y) != 4 || w <= 1 || h <= 1) return std::nullopt;
  return std::pair{x + w / 2, y + h / 2};
}

// The service answers its health probe at once and its pages only 30 s after the first was asked
// for. Long before that the window says what it waits for, over the page that keeps loading, and
// its Try again asks for the page again; when the page comes, it is shown and the words go, with
// no load-failure page.
TEST(GtkMainWindow, ASlowPageGetsWordsOfWhatTheWindowWaitsForAndATryAgain) {
  TempDir home;
  prepare_home(home);
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> first_ask;
  std::atomic<int> asks{0};
  std::atomic<bool> answered{false};
  testing::FakeService service([&](const testing::FakeRequest& r) -> std::optional<std::string> {
    if (r.target == "/api/health") return testing::FakeService::answer(200, "application/json", "{}");
    if (r.target.starts_with("/favicon")) return testing::FakeService::answer(404, "text/plain", "");
    ++asks;
    std::chrono::steady_clock::time_point due;
    {
      std::lock_guard lock(mutex);
      if (!first_ask) first_ask = std::chrono::steady_clock::now();
      due = *first_ask + std::chrono::seconds(30);
    }
    std::this_thread::sleep_until(due);
    answered = true;
    return testing::FakeService::answer(200, "text/html",
                                        "<!doctype html><body style=\"margin:0;background:#cc0033\"></body>");
  });
  auto app = program(session, home, service.url()).spawn();
  ASSERT_TRUE(app) << app.error();
  const std::string shot = (home / "shot.png").string();
  auto screen_has = [&](const std::string& colour) {
    session.output({"import", "-window", "root", shot});
    return session.output({"convert", shot, "-format", "%c", "histogram:info:-"}).find(colour) != std::string::npos;
  };
  const std::string notice_line = "main window: no page yet; showing what it waits for";
  auto notices_logged = [&] {
    const std::string log = app_log(home);
    int n = 0;
    for (auto at = log.find(notice_line); at != std::string::npos; at = log.find(notice_line, at + 1)) ++n;
    return n;
  };
  // The words and the button, in the load-failure page's colours, before the page came.
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return answered || (notices_logged() == 1 && screen_has("#0B0D0C") && screen_has("#34B88A"));
  }, std::chrono::seconds(60)));
  ASSERT_FALSE(answered) << "the page came before the window said what it waited for";
  const auto button = centre_of_colour(session, shot, "#34B88A");
  ASSERT_TRUE(button);
  const int asked = asks.load();
  session.output({"xdotool", "mousemove", std::to_string(button->first), std::to_string(button->second), "click", "1"});
  // Asked again, and waited for again with its words.
  EXPECT_TRUE(pellakin::testing::eventually([&] { return answered || (asks > asked && notices_logged() == 2); },
                                            std::chrono::seconds(60)))
      << app_log(home);
  EXPECT_FALSE(answered);
  // The page, once it comes, in place of the words.
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    return answered && screen_has("#CC0033") && !screen_has("#34B88A");
  }, std::chrono::seconds(90)));
  EXPECT_EQ(app_log(home).find("showing the did-not-open page"), std::string::npos) << app_log(home);
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

// The dashboard, shown, sends the window to a page of the service whose connection closes with no
// answer: the did-not-open page comes when the load fails, long before the 45 s a slow page of an
// answering service is given, and the dashboard does not stay on the screen without a word.
TEST(GtkMainWindow, ANavigationThatFailsToLoadGetsTheLoadFailurePageAtOnce) {
  TempDir home;
  prepare_home(home);
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  std::atomic<bool> dashboard_shown{false};
  testing::FakeService service([&](const testing::FakeRequest& r) -> std::optional<std::string> {
    if (r.target == "/api/health") return testing::FakeService::answer(200, "application/json", "{}");
    if (r.target == "/dashboard/talk") return std::string();  // closed with no answer
    dashboard_shown = true;
    return testing::FakeService::answer(200, "text/html",
                                        "<!doctype html><body><script>setTimeout(() => { location.href = "
                                        "\"/dashboard/talk\"; }, 500);</script></body>");
  });
  auto app = program(session, home, service.url()).spawn();
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(pellakin::testing::eventually([&] { return dashboard_shown.load(); }, std::chrono::seconds(30)));
  // Two rounds of the ten-second guard: well within the slow page's 45 s.
  expect_load_failure_page(session, home, true, 2);
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

// The web app signed in at its first page (its cookie); signing out of the desktop app takes the
// cookie away and shows the dashboard again, as a visitor who is not signed in gets it.
TEST(GtkMainWindow, SignOutShowsTheServiceAsASignedOutVisitorSeesIt) {
  TempDir home;
  prepare_home(home);
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  testing::FakeService service([&](const testing::FakeRequest& r) -> std::optional<std::string> {
    if (r.target == "/api/health") return testing::FakeService::answer(200, "application/json", "{}");
    if (testing::head_value(r.head, "Cookie").find("web=signed-in") != std::string::npos)
      return testing::FakeService::answer(200, "text/html", "<p>signed in</p>");
    return testing::FakeService::answer(200, "text/html",
                                        "<script>setTimeout(() => { location.href = \"/dashboard/home\"; }, 100);</script>",
                                        "Set-Cookie: web=signed-in; Path=/; Max-Age=86400\r\n");
  });
  auto cmd = program(session, home, service.url(), "corvessa-gtk-test");
  cmd.arg("--commands-on-stdin").std_in(process::Stdio::pipe);
  auto app = cmd.spawn();
  ASSERT_TRUE(app) << app.error();
  auto signed_in_pages = [&] {
    size_t n = 0;
    for (const auto& r : service.requests())
      n += testing::head_value(r.head, "Cookie").find("web=signed-in") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(pellakin::testing::eventually([&] { return signed_in_pages() > 0; }, std::chrono::seconds(30)))
      << app_log(home);
  const size_t asked = service.requests().size();
  const std::string line = "sign_out {}\n";
  ASSERT_EQ(::write(app->stdin_pipe().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()))
      << std::strerror(errno) << " fd " << app->stdin_pipe().get();
  auto dashboard_without_cookie = [&] {
    const auto all = service.requests();
    for (size_t i = asked; i < all.size(); ++i)
      if (all[i].target == "/dashboard") return testing::head_value(all[i].head, "Cookie").empty();
    return false;
  };
  EXPECT_TRUE(pellakin::testing::eventually(dashboard_without_cookie, std::chrono::seconds(30))) << app_log(home);
  // Its reader of standard input holds the stream's lock, which the program's exit flushes.
  app->stdin_pipe().reset();
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

// What the web app keeps on disk for its sign-in (here in the site's local storage) outlives a
// quit; a sign-out that could not remove it left its mark, and the next start removes it before
// the first page loads.
TEST(GtkMainWindow, TheWebDataASignOutLeftIsGoneBeforeTheNextStartsFirstPage) {
  TempDir home;
  prepare_home(home);
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  testing::FakeService service([&](const testing::FakeRequest& r) -> std::optional<std::string> {
    if (r.target == "/api/health") return testing::FakeService::answer(200, "application/json", "{}");
    if (r.target.starts_with("/kept")) return testing::FakeService::answer(200, "text/plain", "ok");
    return testing::FakeService::answer(
        200, "text/html",
        "<script>const kept = localStorage.getItem('web') || 'none'; localStorage.setItem('web', 'signed-in');"
        "fetch('/kept?' + kept);</script>");
  });
  // The n-th page's report of what the site kept, once it came.
  auto kept = [&](size_t n) -> std::string {
    size_t seen = 0;
    for (const auto& r : service.requests())
      if (r.target.starts_with("/kept?") && seen++ == n) return r.target.substr(6);
    return "";
  };
  auto run_until_kept = [&](size_t n) {
    auto app = program(session, home, service.url()).spawn();
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE(pellakin::testing::eventually([&] { return !kept(n).empty(); }, std::chrono::seconds(30)))
        << app_log(home);
    ::kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->wait()->code, 0);
  };
  run_until_kept(0);
  EXPECT_EQ(kept(0), "none");
  run_until_kept(1);
  ASSERT_EQ(kept(1), "signed-in");  // kept across a quit
  const auto mark = home / "data/app.corvessa.desktop/web_signed_out";
  ASSERT_TRUE(fs::write_file_atomic(mark, "127.0.0.1"));
  run_until_kept(2);
  EXPECT_EQ(kept(2), "none");
  EXPECT_FALSE(stdfs::exists(mark));
}

// The dashboard sends itself once to a public page, then asks for the same download on two visits.
constexpr const char* kDashboardPage = R"(<!doctype html><html><body style="margin:0;background:#cc0033"><script>
const step = sessionStorage.getItem("step");
const fetchReport = (n) => {
  const a = document.createElement("a");
  a.href = "/files/report?n=" + n;
  a.download = "";
  document.body.appendChild(a);
  a.click();
};
if (!step) { sessionStorage.setItem("step", "1"); location.href = "/p/abc"; }
else if (step === "1") { sessionStorage.setItem("step", "2"); fetchReport(1); setTimeout(() => { location.href = "/dashboard/again"; }, 1000); }
else if (step === "2") { sessionStorage.setItem("step", "3"); fetchReport(2); }
</script></body></html>)";

TEST(GtkMainWindow, LinksLeaveForTheBrowserDownloadsKeepEveryFileAndASecondStartHandsOverLinks) {
  TempDir home;
  prepare_home(home);
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  testing::FakeService service([](const testing::FakeRequest& r) -> std::optional<std::string> {
    if (r.target.starts_with("/files/report"))
      return testing::FakeService::answer(200, "application/pdf", "%PDF-" + r.target.substr(r.target.size() - 1),
                                          "Content-Disposition: attachment; filename=\"report.pdf\"\r\n");
    if (r.target.starts_with("/dashboard")) return testing::FakeService::answer(200, "text/html", kDashboardPage);
    return testing::FakeService::answer(200, "text/html", "<html><body>public page</body></html>");
  });
  auto app = program(session, home, service.url()).spawn();
  ASSERT_TRUE(app) << app.error();

  auto downloads = home / "Downloads";
  bool both = false;
  for (int i = 0; i < 6 && !both; ++i)
    both = pellakin::testing::eventually([&] {
      return pellakin::testing::read_file(downloads / "report.pdf") != "" &&
             pellakin::testing::read_file(downloads / "report (1).pdf") != "";
    });
  auto seen = [&] {
    std::string out;
    for (const auto& r : service.requests()) out += r.target + " ";
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(downloads, ec)) out += "[" + e.path().filename().string() + "]";
    return out + " opened: " + pellakin::testing::read_file(home / "opened.txt");
  };
  ASSERT_TRUE(both) << app_log(home) << seen();
  std::set<std::string> contents{pellakin::testing::read_file(downloads / "report.pdf"),
                                 pellakin::testing::read_file(downloads / "report (1).pdf")};
  EXPECT_EQ(contents, (std::set<std::string>{"%PDF-1", "%PDF-2"}));
  EXPECT_TRUE(pellakin::testing::eventually(
      [&] { return pellakin::testing::read_file(home / "opened.txt") == service.url() + "/p/abc\n"; }))
      << pellakin::testing::read_file(home / "opened.txt");

  // Links the system opens reach the running program through a second start.
  auto second_start = [&](const std::string& url) {
    auto cmd = program(session, home, service.url());
    cmd.arg(url);
    auto child = cmd.spawn();
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait()->code, 0);
  };
  second_start("corvessa://runner/enable?code=" + std::string(43, 'Q'));
  second_start("corvessa://connect?code=a&state=b");
  second_start("corvessa://video/record");
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    return app_log(home).find("WARN  corvessa_desktop_lib] deep link: web action refused (NotTheMainWindow); only "
                              "the app's own window may ask") != std::string::npos;
  }));
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    return app_log(home).find("INFO  corvessa_desktop_lib::core] deep link: connect callback ignored (no matching "
                              "sign-in)") != std::string::npos;
  }));
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    for (const auto& r : service.requests())
      if (r.target == "/dashboard/talk/video/record") return true;
    return false;
  }));
  auto text = app_log(home);
  EXPECT_EQ(text.find("QQQQQQQQ"), std::string::npos);
  EXPECT_EQ(text.find("state=b"), std::string::npos);
  // The window went back from the public page; the browser got it once.
  EXPECT_EQ(pellakin::testing::read_file(home / "opened.txt"), service.url() + "/p/abc\n");
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

// The video page of the service reads a project's media through the cvmedia scheme: a range,
// answered cross-origin to the page's own origin. The page reports what it saw to the service.
constexpr const char* kPlayerProject = "3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b";
constexpr const char* kPlayerClip = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

constexpr const char* kMediaPlayerPage = R"(<!doctype html><html><body><script>
const P = "@P@", CLIP = "@CLIP@";
const report = (o) => fetch("/report", { method: "POST", body: JSON.stringify(o) });
(async () => {
  const out = {};
  try {
    const r = await fetch(`cvmedia://${P}/${CLIP}`, { headers: { Range: "bytes=2-5" } });
    out.range = { status: r.status, bytes: Array.from(new Uint8Array(await r.arrayBuffer())) };
  } catch (e) { out.range = String(e); }
  report(out);
})();
</script></body></html>)";

// The page with the test project's ids in place of @P@ and @CLIP@.
std::string player_page(std::string page) {
  for (auto [key, value] : {std::pair{"@P@", kPlayerProject}, {"@CLIP@", kPlayerClip}})
    for (auto at = page.find(key); at != std::string::npos; at = page.find(key))
      page.replace(at, std::string_view(key).size(), value);
  return page;
}

// The service's dashboard sends the window to its video page, which is `page`; `first` may
// answer any request before that (none: not its own).
testing::FakeService::Route video_page_service(std::string page, testing::FakeService::Route first = {}) {
  return [page = std::move(page), first = std::move(first)](const testing::FakeRequest& r) -> std::optional<std::string> {
    if (first)
      if (auto answer = first(r)) return answer;
    if (r.target == "/dashboard/talk/video/x") return testing::FakeService::answer(200, "text/html", page);
    if (r.target.starts_with("/dashboard"))
      return testing::FakeService::answer(200, "text/html",
                                          "<script>location.href = '/dashboard/talk/video/x';</script>");
    return testing::FakeService::answer(200, "text/plain", "");
  };
}

TEST(GtkMainWindow, TheVideoPageReadsARangeOfProjectMediaThroughTheScheme) {
  TempDir home;
  prepare_home(home);
  const auto project = home.path() / "Videos/Corvessa" / kPlayerProject;
  const std::string clip = "0123456789";
  home.write(fmt::format("Videos/Corvessa/{}/media/{}.mp4", kPlayerProject, kPlayerClip), clip);
  video::ManifestMap media;
  video::manifest_map_insert(media, kPlayerClip, {"clip.mp4", video::CopyOriginal{"mp4"}, std::string(64, 'a'), clip.size()});
  std::ofstream(project / "manifest.json") << video::manifest_text(media);

  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  testing::FakeService service(video_page_service(player_page(kMediaPlayerPage)));
  auto app = program(session, home, service.url()).spawn();
  ASSERT_TRUE(app) << app.error();

  std::optional<nlohmann::json> seen;
  for (int i = 0; i < 6 && !seen; ++i)
    pellakin::testing::eventually([&] {
      for (const auto& r : service.requests())
        if (r.method == "POST" && r.target == "/report") seen = nlohmann::json::parse(r.body, nullptr, false);
      return seen.has_value();
    });
  ASSERT_TRUE(seen) << app_log(home);
  EXPECT_EQ((*seen)["range"], (nlohmann::json{{"status", 206}, {"bytes", {'2', '3', '4', '5'}}})) << seen->dump();
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

// The player plays a clip of one colour from its cvmedia address: one element from the page's
// markup fills the window; small ones get the address from a <source>, the src property and
// setAttribute, and read their addresses back.
constexpr const char* kMediaVideoPage = R"(<!doctype html><html><body style="margin:0;background:#000">
<video id="v" src="cvmedia://@P@/@CLIP@" muted autoplay loop
       style="position:fixed;left:0;top:0;width:100vw;height:100vh;object-fit:fill"></video>
<video id="s" muted autoplay style="position:fixed;left:8px;top:0;width:8px;height:8px">
  <source src="cvmedia://@P@/@CLIP@" type="video/mp4"></video>
<script>
const report = (o) => fetch("/report", { method: "POST", body: JSON.stringify(o) });
const watch = (v, name) => {
  v.addEventListener("playing", () => report({ name, event: "playing", src: v.src, currentSrc: v.currentSrc,
                                               attr: v.getAttribute("src"),
                                               source: v.querySelector("source")?.src ?? null,
                                               raw: v.attributes.src?.value ?? null }));
  v.addEventListener("error", () => report({ name, event: "error", code: v.error && v.error.code }));
};
watch(document.getElementById("v"), "markup");
watch(document.getElementById("s"), "source");
for (const [name, left] of [["property", 16], ["attribute", 24]]) {
  const made = document.createElement("video");
  made.muted = true;
  made.style.cssText = `position:fixed;left:${left}px;top:0;width:8px;height:8px`;
  watch(made, name);
  if (name === "property") made.src = "cvmedia://@P@/@CLIP@";
  else made.setAttribute("src", "cvmedia://@P@/@CLIP@");
  document.body.appendChild(made);
  made.play().catch(() => {});
}
// The page leaves when the test says so.
setInterval(async () => {
  if ((await (await fetch("/leave")).text()) === "yes") location.href = "/dashboard/home";
}, 300);
</script></body></html>)";

// The colour of one screen pixel as "#RRGGBB".
std::string pixel_at(const testing::DesktopSession& session, const std::string& shot, int x, int y) {
  auto text = session.output({"convert", shot, "-crop", fmt::format("1x1+{}+{}", x, y), "-depth", "8", "txt:-"});
  // The first line is a comment ("# ImageMagick pixel enumeration…"); the pixel's line follows.
  const auto line = text.find('\n');
  const auto hash = line == std::string::npos ? line : text.find('#', line);
  return hash == std::string::npos ? text : text.substr(hash, 7);
}

bool near_colour(const std::string& hex, int r, int g, int b) {
  if (hex.size() != 7 || hex[0] != '#' || hex.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos)
    return false;
  auto channel = [&](int i) { return std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16); };
  return std::abs(channel(0) - r) <= 20 && std::abs(channel(1) - g) <= 20 && std::abs(channel(2) - b) <= 20;
}

TEST(GtkMainWindow, TheVideoPagePlaysAClipFromItsCvmediaAddress) {
  TempDir home;
  prepare_home(home);
  const auto project = home.path() / "Videos/Corvessa" / kPlayerProject;
  const auto clip = project / "media" / (std::string(kPlayerClip) + ".mp4");
  stdfs::create_directories(clip.parent_path());
  ASSERT_TRUE(testing::make_media(clip, {"-f", "lavfi", "-i", "color=c=0x2878c8:s=320x240:r=25:d=4", "-c:v",
                                         "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}));
  video::ManifestMap media;
  video::manifest_map_insert(media, kPlayerClip,
                             {"clip.mp4", video::CopyOriginal{"mp4"}, std::string(64, 'a'), stdfs::file_size(clip)});
  std::ofstream(project / "manifest.json") << video::manifest_text(media);

  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  std::atomic<bool> leave{false};
  testing::FakeService service(
      video_page_service(player_page(kMediaVideoPage), [&](const testing::FakeRequest& r) -> std::optional<std::string> {
        if (r.target == "/leave") return testing::FakeService::answer(200, "text/plain", leave ? "yes" : "no");
        if (r.target == "/dashboard/home") return testing::FakeService::answer(200, "text/html", "<p>home</p>");
        return std::nullopt;
      }));
  auto app = program(session, home, service.url()).spawn();
  ASSERT_TRUE(app) << app.error();

  std::map<std::string, nlohmann::json> playing;
  std::string reports;
  for (int i = 0; i < 6 && playing.size() < 4; ++i)
    pellakin::testing::eventually([&] {
      reports.clear();
      for (const auto& r : service.requests()) {
        if (r.method != "POST" || r.target != "/report") continue;
        reports += r.body + "\n";
        auto report = nlohmann::json::parse(r.body, nullptr, false);
        if (report.is_object() && report.value("event", "") == "playing") playing[report.value("name", "")] = report;
      }
      return playing.size() == 4;
    });
  ASSERT_EQ(playing.size(), 4u) << reports << app_log(home);
  // The page reads back the addresses it set; the loopback address stays the player's own.
  const std::string address = fmt::format("cvmedia://{}/{}", kPlayerProject, kPlayerClip);
  for (const auto& [name, report] : playing) {
    const bool from_source = name == "source";
    EXPECT_EQ(report["currentSrc"], address) << name;
    EXPECT_EQ(report["src"], from_source ? "" : address) << name;
    EXPECT_EQ(report["attr"], from_source ? nlohmann::json() : nlohmann::json(address)) << name;
    EXPECT_EQ(report["source"], from_source ? nlohmann::json(address) : nlohmann::json()) << name;
  }
  // The markup player fills the window: the screen's centre shows the clip's colour.
  const auto shot = (home / "shot.png").string();
  std::string centre;
  bool coloured = false;
  for (int i = 0; i < 30 && !coloured; ++i) {  // each look is a screenshot: a bounded number of them
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    session.output({"import", "-window", "root", shot});
    centre = pixel_at(session, shot, 640, 450);
    coloured = near_colour(centre, 0x28, 0x78, 0xc8);
  }
  EXPECT_TRUE(coloured) << centre;

  // The player's own address: served while the main window shows the video page, refused once it
  // has left, though the token is right.
  const std::string raw = playing["markup"].value("raw", "");
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(raw.starts_with(prefix)) << raw;
  const auto port = static_cast<uint16_t>(std::stoi(raw.substr(prefix.size())));
  const auto target = raw.substr(raw.find('/', prefix.size()));
  EXPECT_EQ(target, fmt::format("/{}/{}/{}", target.substr(1, 64), kPlayerProject, kPlayerClip));
  auto range_status = [&] {
    return pellakin::testing::status_of(
        pellakin::testing::http_exchange(port, pellakin::testing::request("GET", target, "Range: bytes=0-3\r\n")));
  };
  EXPECT_EQ(range_status(), 206);
  auto home_asked = [&] {
    const auto all = service.requests();
    return std::ranges::count_if(all, [](const testing::FakeRequest& r) { return r.target == "/dashboard/home"; });
  };
  const auto asked_before = home_asked();
  leave = true;
  // The page leaves at its next look (under load a playing page can take its time): the window's
  // way to the home page is what the refusal follows.
  auto left = [&] { return home_asked() > asked_before; };
  for (int i = 0; i < 6 && !left(); ++i) pellakin::testing::eventually(left);
  ASSERT_TRUE(left()) << app_log(home);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return range_status() == 403; }));
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

}  // namespace
}  // namespace pellakin::desktop
