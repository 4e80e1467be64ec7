// The tray icon of the product program as a panel sees it: a fake tray host on the session bus
// registers the item, reads its menu and texts, clicks it and chooses rows.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/core/hex.hpp"
#include "base/fs/files.hpp"
#include "desktop/src/auth/keychain_slot.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/fake_tray_host.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/secret_service.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
namespace stdfs = std::filesystem;
using testing::TrayHost;

std::string window_named(const testing::DesktopSession& session, const std::string& name) {
  std::string out = session.output({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The product program, hidden unless asked, in `home` on the session's display, its service
// unreachable.
process::Command product_command(const testing::DesktopSession& session, const stdfs::path& home, bool hidden = true) {
  process::Command cmd(testing::desktop_bin_dir() + "/corvessa-desktop");
  session.apply(cmd);
  if (hidden) cmd.args({"--hidden"});
  cmd.env("HOME", home.string()).env_remove("XDG_DATA_HOME").env_remove("XDG_STATE_HOME").env_remove("XDG_CONFIG_HOME");
  cmd.env("CORVESSA_SERVICE_URL", "http://127.0.0.1:9");
  cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0");
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  return cmd;
}

// The tray page's emerald sign-in button, drawn once the page has its answer to auth_status.
bool draws_sign_in_button(const testing::DesktopSession& session, const std::string& window, const stdfs::path& shot) {
  session.output({"import", "-window", window, shot.string()});
  const auto box = session.output({"convert", shot.string(), "-fill", "black", "+opaque", "srgb(5,150,105)", "-fill",
                                   "white", "-opaque", "srgb(5,150,105)", "-format", "%@", "info:"});
  int w = 0, h = 0, x = 0, y = 0;
  // One wide button: most of the window's width, a line of text high.
  return std::sscanf(box.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y) == 4 && w > 500 && h > 20 && h < 80;
}

// A session with a panel's tray host, and the hidden program started under it once the panel has
// its icon; no `app`, with the failure said, when any of them is missing.
struct UnderAPanel {
  UnderAPanel() {
    if (!session.error().empty()) {
      ADD_FAILURE() << session.error();
      return;
    }
    if (!host.started()) {
      ADD_FAILURE() << "no tray host";
      return;
    }
    auto started = product_command(session, home.path()).spawn();
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    app = std::move(*started);
    if (!host.ask("wait").contains("item")) ADD_FAILURE() << "the panel got no icon";
  }
  TempDir home;
  testing::DesktopSession session{home.path()};
  TrayHost host{session};
  std::optional<process::Child> app;
};

TEST(GtkTray, ThePanelsClickTogglesTheTrayWindowAndTheMenuActs) {
  UnderAPanel under;
  ASSERT_TRUE(under.app);
  auto& [home, session, host, app] = under;
  const Json menu = host.ask("menu");
  std::vector<std::string> labels;
  for (const auto& row : menu["rows"]) labels.push_back(row["type"] == "separator" ? "-" : row["label"].get<std::string>());
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Corvessa", "Reload the window", "Quick capture\u2026",
                                              "Record a tutorial\u2026", "-", "Start at login", "-", "Quit"}))
      << menu;
  EXPECT_EQ(menu["rows"][5]["toggle"], 0);
  const Json props = host.ask("props");
  EXPECT_EQ(props["title"], "Corvessa");
  // The program's own icon, by its theme name and as pictures drawn from its file.
  EXPECT_EQ(props["icon"], "app.corvessa.desktop");
  EXPECT_TRUE(std::filesystem::is_regular_file(props["icon_theme_path"].get<std::string>() +
                                               "/hicolor/scalable/apps/app.corvessa.desktop.svg"))
      << props;
  ASSERT_FALSE(props["pixmaps"].empty()) << props;
  for (const auto& p : props["pixmaps"]) {
    EXPECT_EQ(p[2].get<int>(), p[0].get<int>() * p[1].get<int>() * 4) << p;
    EXPECT_GT(p[3].get<int>(), 0) << p;
  }

  // The left click opens the tray window, signed out: the emerald sign-in button is drawn.
  ASSERT_EQ(host.ask("activate 1200 0")["ok"], true);
  std::string tray;
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !(tray = window_named(session, "Corvessa tray")).empty(); }));
  EXPECT_EQ(tray.find('\n'), std::string::npos);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return draws_sign_in_button(session, tray, home / "tray.png"); }));
  // The next click closes it.
  host.ask("activate 1200 0");
  EXPECT_TRUE(pellakin::testing::eventually([&] { return window_named(session, "Corvessa tray").empty(); }));

  // A chosen row acts: Quick capture opens; Start at login writes the autostart entry. Each click
  // makes the menu anew: the same rows keep their numbers (a panel's open menu still chooses what
  // it shows) and the panel hears of no new layout.
  const Json before = host.ask("menu");
  ASSERT_EQ(host.ask("click Quick capture\u2026")["ok"], true);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return !window_named(session, "Quick capture").empty(); }));
  const Json same = host.ask("menu");
  EXPECT_EQ(same["rows"], before["rows"]);
  EXPECT_EQ(same["revision"], before["revision"]);
  ASSERT_EQ(host.ask("click Start at login")["ok"], true);
  const auto entry = home / ".config/autostart/app.corvessa.desktop.desktop";
  EXPECT_TRUE(pellakin::testing::eventually([&] { return stdfs::exists(entry); }));
  Json changed;
  EXPECT_TRUE(pellakin::testing::eventually([&] { return (changed = host.ask("menu"))["rows"][5]["toggle"] == 1; }));
  // The change's own LayoutUpdated is heard, and with it every one sent before it.
  auto heard_since = [&] {
    std::vector<int64_t> revisions;
    const Json all = host.ask("menu")["updates"];
    for (size_t i = before["updates"].size(); i < all.size(); ++i) revisions.push_back(all[i].get<int64_t>());
    return revisions;
  };
  std::vector<int64_t> heard;
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    heard = heard_since();
    return !heard.empty() && heard.back() >= changed["revision"].get<int64_t>();
  })) << fmt::format("{}", heard);
  for (int64_t revision : heard) EXPECT_GT(revision, same["revision"].get<int64_t>()) << fmt::format("{}", heard);
  // The build's own program by its full path: no search path of a login holds a build folder.
  const auto started = stdfs::canonical(testing::desktop_bin_dir() + "/corvessa-desktop");
  EXPECT_NE(pellakin::testing::read_file(entry).find("\nExec=" + started.string() + " --hidden\n"), std::string::npos)
      << pellakin::testing::read_file(entry);

  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

// On a desktop whose panel shows no tray icons the log says why the icon and its Quit are
// missing, once, and a hidden start shows the main window; a panel that comes later still gets
// the icon.
TEST(GtkTray, WithoutAPanelTheLogSaysWhyTheIconIsMissingAndTheWindowsMenuLeadsToTheTrayPage) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  auto app = product_command(session, home.path()).spawn();
  ASSERT_TRUE(app) << app.error();
  const auto log_path = home.path() / ".local/state/app.corvessa.desktop/desktop.log";
  const std::string said = "tray icon: no panel of this desktop shows tray icons";
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return pellakin::testing::read_file(log_path).find(said) != std::string::npos; }))
      << pellakin::testing::read_file(log_path);
  // Started hidden, as at login: with no icon to reach it by, the main window comes.
  EXPECT_TRUE(pellakin::testing::eventually([&] { return !window_named(session, "Corvessa").empty(); }))
      << pellakin::testing::read_file(log_path);
  EXPECT_TRUE(pellakin::testing::read_file(log_path).contains(
      "started hidden, but no panel shows the tray icon: showing the main window"));
  // It says where the icon's menu went, as the window shows it.
  EXPECT_TRUE(pellakin::testing::read_file(log_path).contains(
      "meanwhile the main window's Corvessa menu holds the icon's rows, Quit among them, and closing the window quits"));
  // In place of the icon, the window's own menu: its first row opens the tray page (sign-in and
  // settings). A window just shown can miss the first click, as its close can.
  const std::string main = window_named(session, "Corvessa");
  for (int press = 0; press < 5 && window_named(session, "Corvessa tray").empty(); ++press) {
    // The menu's title at the window's top left, then its first row.
    session.output({"xdotool", "windowactivate", "--sync", main, "mousemove", "--window", main, "30", "10", "click", "1"});
    session.output({"xdotool", "sleep", "0.3", "key", "Down", "Return"});
    (void)pellakin::testing::eventually([&] { return !window_named(session, "Corvessa tray").empty(); },
                                        std::chrono::seconds(3));
  }
  EXPECT_FALSE(window_named(session, "Corvessa tray").empty()) << pellakin::testing::read_file(log_path);

  TrayHost host(session);
  ASSERT_TRUE(host.started());
  EXPECT_TRUE(host.ask("wait").contains("item"));
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
  const auto log = pellakin::testing::read_file(log_path);
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;
}

// How the program ended, none when it runs on past a bound that only keeps a fault from hanging.
std::optional<process::ExitStatus> ends_in_time(process::Child& app) {
  std::optional<process::ExitStatus> ended;
  (void)pellakin::testing::eventually(
      [&] {
        if (auto polled = app.try_wait(); polled && *polled) ended = **polled;
        return ended.has_value();
      },
      std::chrono::seconds(30));
  return ended;
}

// The main window closed as a user does it: the window manager's close (openbox's Alt+F4), pressed
// again while the window stays, as a user would: a window just shown can miss the first press.
void close_main_window(const testing::DesktopSession& session) {
  std::string window;
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !(window = window_named(session, "Corvessa")).empty(); }));
  for (int press = 0; press < 5; ++press) {
    session.output({"xdotool", "windowactivate", "--sync", window, "key", "alt+F4"});
    if (pellakin::testing::eventually([&] { return window_named(session, "Corvessa").empty(); }, std::chrono::seconds(3)))
      return;
  }
  ADD_FAILURE() << "the main window stayed after five presses of its close";
}

// With no panel to show the tray icon, closing the main window quits as Quit does; once a
// panel's watcher has come the tray is back, and the close leaves the program running in it.
TEST(GtkTray, ClosingTheMainWindowQuitsOnlyWhileNoPanelShowsTheIcon) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  const auto log_path = home.path() / ".local/state/app.corvessa.desktop/desktop.log";
  {
    auto app = product_command(session, home.path(), false).spawn();
    ASSERT_TRUE(app) << app.error();
    close_main_window(session);
    const auto ended = ends_in_time(*app);
    ASSERT_TRUE(ended) << pellakin::testing::read_file(log_path);
    EXPECT_EQ(ended->code, 0);
    EXPECT_NE(pellakin::testing::read_file(log_path).find("main window closed while no panel shows the tray icon: quitting"),
              std::string::npos);
  }

  auto app = product_command(session, home.path(), false).spawn();
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !window_named(session, "Corvessa").empty(); }));
  TrayHost host(session);
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(host.ask("wait").contains("item"));
  close_main_window(session);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return window_named(session, "Corvessa").empty(); }));
  // Still there, its menu and Quit with it.
  const Json menu = host.ask("menu");
  ASSERT_FALSE(menu["rows"].empty()) << menu;
  ASSERT_EQ(host.ask("click Quit")["ok"], true);
  EXPECT_EQ(app->wait()->code, 0);
}

// The panel's tray host goes while the main window is closed (started hidden): the window is
// shown again, so neither the program nor its Quit is out of reach, and its close quits.
TEST(GtkTray, ThePanelGoingWhileTheWindowIsClosedBringsTheWindowBack) {
  UnderAPanel under;
  ASSERT_TRUE(under.app);
  auto& [home, session, host, app] = under;
  EXPECT_TRUE(window_named(session, "Corvessa").empty());

  host.leave();
  const auto log_path = home.path() / ".local/state/app.corvessa.desktop/desktop.log";
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !window_named(session, "Corvessa").empty(); }))
      << pellakin::testing::read_file(log_path);
  close_main_window(session);
  const auto ended = ends_in_time(*app);
  ASSERT_TRUE(ended) << pellakin::testing::read_file(log_path);
  EXPECT_EQ(ended->code, 0);
}

// With a display but no session bus one line says what is missing and what that costs, in place
// of GLib's words on its last try at starting a bus, repeated by the tray and the keychain. Started
// hidden, as at login, the program shows its main window: there can be no icon to reach it by.
TEST(GtkTray, WithoutASessionBusOneLineSaysWhatIsMissing) {
  TempDir home;
  testing::DesktopSession session(home.path());
  ASSERT_EQ(session.error(), "");
  auto cmd = product_command(session, home.path());
  cmd.env_remove("DBUS_SESSION_BUS_ADDRESS");
  auto app = cmd.spawn();
  ASSERT_TRUE(app) << app.error();
  const auto log_path = home.path() / ".local/state/app.corvessa.desktop/desktop.log";
  const std::string said =
      "no session bus was found (DBUS_SESSION_BUS_ADDRESS is not set), so there is no tray icon and no keychain";
  // The window's offline page comes after the start's keychain reads.
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    const auto log = pellakin::testing::read_file(log_path);
    return log.contains(said) && log.contains("showing the did-not-open page");
  })) << pellakin::testing::read_file(log_path);
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
  const auto log = pellakin::testing::read_file(log_path);
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;
  EXPECT_EQ(log.find("dbus-launch"), std::string::npos) << log;
}

// A session and a runner credential in the keyring, as a signed-in owner leaves them.
bool store_signed_in(const testing::SecretServiceSession& keyring) {
  for (const auto& [account, value] : std::vector<std::pair<std::string, std::string>>{
           {"api-token", R"({"token":"tok-session-9","expires_at":"2999-01-01T00:00:00Z"})"}, {"runner-token", "rt-1"}})
    for (const auto& [name, secret] :
         std::vector<std::pair<std::string, std::string>>{{account, hex_lower(value)}, {"moved-" + account, "31"}})
      if (!keyring.secret_tool({"store", "--label=x", "xdg:schema", "org.freedesktop.Secret.Generic", "service",
                                kTokensService, "account", name},
                               secret)
               .status.success())
        return false;
  return true;
}

// Behind the keyring's unlock prompt the product program opens its tray window, its menu
// answers, and SIGTERM ends it and its prompt.
TEST(GtkTray, BehindTheKeyringsPromptTheTrayOpensAndSigtermEndsTheProgram) {
  TempDir home;
  testing::DesktopSession session(home / "desktop");
  ASSERT_EQ(session.error(), "");
  testing::SecretServiceSession keyring(home / "keyring");
  if (!keyring.error().empty()) GTEST_SKIP() << keyring.error();
  ASSERT_TRUE(store_signed_in(keyring));
  ASSERT_EQ(keyring.restart_locked(session.display()), "");
  TrayHost host(session, keyring.bus_address());
  ASSERT_TRUE(host.started());
  auto cmd = product_command(session, home.path());
  keyring.apply(cmd);
  cmd.env("HOME", home.path().string());
  auto app = cmd.spawn();
  ASSERT_TRUE(app) << app.error();

  auto prompt = [&] { return session.output({"xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"}); };
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !prompt().empty(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(host.ask("wait").contains("item"));
  ASSERT_EQ(host.ask("activate 1200 0")["ok"], true);
  std::string tray;
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !(tray = window_named(session, "Corvessa tray")).empty(); }));
  // The page got its answer (signed out while the session is not read), not a blank window.
  EXPECT_TRUE(pellakin::testing::eventually([&] { return draws_sign_in_button(session, tray, home / "tray.png"); }));
  EXPECT_FALSE(host.ask("menu")["rows"].empty());
  EXPECT_FALSE(prompt().empty());  // still waiting on the person
  ::kill(app->pid(), SIGTERM);
  const auto ended = ends_in_time(*app);
  ASSERT_TRUE(ended) << "SIGTERM did not end the program";
  EXPECT_EQ(ended->code, 0);
  // The prompt it raised goes with it.
  EXPECT_TRUE(pellakin::testing::eventually([&] { return prompt().empty(); }));
}

// Signed in through a real Secret Service whose bus the panel and the product share, the fake
// panel up, and the scripted runner as the engine: its plan and files written by each test.
class GtkTraySignedIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(session_.error(), "");
    keyring_.emplace(home_ / "keyring");
    if (!keyring_->error().empty()) GTEST_SKIP() << keyring_->error();
    ASSERT_TRUE(store_signed_in(*keyring_));
    host_.emplace(session_, keyring_->bus_address());
    ASSERT_TRUE(host_->started());
  }

  // The engine folder's file `name` (the plan, the status lines the runner answers with).
  void engine_file(const std::string& name, const std::string& text) {
    const auto engine_dir = home_ / ".local/share/app.corvessa.desktop/engine";
    stdfs::create_directories(engine_dir);
    ASSERT_TRUE(fs::write_file_atomic(engine_dir / name, text));
  }

  // The product's shell with the scripted runner as its engine, on the keyring's bus.
  Result<process::Child> start_app(
      const std::string& engine = (testing::source_path(__FILE__).parent_path() / "../../tests/fakes/fake_runner.sh")
                                      .string(),
      bool hidden = true) {
    process::Command cmd(testing::desktop_bin_dir() + "/corvessa-gtk-test");
    if (hidden) cmd.arg("--hidden");
    cmd.args({"--engine-program", engine});
    return spawn_in_session(std::move(cmd));
  }

  Result<process::Child> spawn_in_session(process::Command cmd) {
    session_.apply(cmd);
    keyring_->apply(cmd);
    cmd.env("HOME", home_.path().string())
        .env_remove("XDG_DATA_HOME")
        .env_remove("XDG_STATE_HOME")
        .env_remove("XDG_CONFIG_HOME");
    cmd.env("CORVESSA_SERVICE_URL", "http://127.0.0.1:9");
    cmd.env("WEBKIT_DISABLE_COMPOSITING_MODE", "1").env("ASAN_OPTIONS", "detect_leaks=0");
    cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
    return cmd.spawn();
  }

  TempDir home_;
  testing::DesktopSession session_{home_.path()};
  std::optional<testing::SecretServiceSession> keyring_;
  std::optional<TrayHost> host_;
};

// The computer-use bar of the product's shell with the scripted runner as its engine, signed in
// through a real Secret Service whose bus the panel and the notification service share.
TEST_F(GtkTraySignedIn, AnAssistantAtTheControlsGetsABarAtTheTopAndOneNotice) {
  auto record = home_ / "notifications.jsonl";
  process::Command fake("/usr/bin/python3");
  fake.arg((stdfs::path(__FILE__).parent_path() / "../../testing/fake_notifications.py").string()).arg(record.string());
  session_.apply(fake);
  keyring_->apply(fake);
  fake.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto notices = fake.spawn();
  ASSERT_TRUE(notices) << notices.error();

  engine_file("plan", "statuses");
  engine_file(
      "statuses",
      R"({"type":"status","state":"online","computer_active":{"agent":"Dev","since_ms":1766000000000,"actions":3}})"
      "\n");
  auto app = start_app();
  ASSERT_TRUE(app) << app.error();

  std::string bar;
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !(bar = window_named(session_, "Assistant at work")).empty(); }));
  // 340 by 44, centred on the 1280-pixel screen, 8 pixels from its top.
  std::string geometry;
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    geometry = session_.output({"xdotool", "getwindowgeometry", bar});
    return geometry.find("Position: 470,8 ") != std::string::npos && geometry.find("Geometry: 340x44") != std::string::npos;
  })) << geometry;
  EXPECT_NE(session_.output({"xprop", "-id", bar, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE"), std::string::npos);
  EXPECT_NE(session_.output({"xdotool", "getactivewindow"}), bar + "\n");
  ASSERT_TRUE(host_->ask("wait").contains("item"));
  EXPECT_TRUE(pellakin::testing::eventually([&] { return host_->ask("props")["title"] == "\u25CF Dev is using this computer"; }));
  std::string notified;
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !(notified = pellakin::testing::read_file(record)).empty(); }));
  EXPECT_EQ(json::parse(notified.substr(0, notified.find('\n'))).value_or(Json())["title"],
            "An assistant is using this computer");

  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
  ::kill(notices->pid(), SIGTERM);
  (void)notices->wait();
}

// The state letter of a process ('Z' once it has ended, unreaped), 0 when it is gone.
char process_state(pid_t pid) {
  const std::string stat = pellakin::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Quit while the engine will not stop: the program waits for it up to its deadline, and its
// windows and its tray icon leave the screen at once rather than stay there answering nothing
// meanwhile.
TEST_F(GtkTraySignedIn, QuitTakesTheWindowsOffTheScreenWhileTheEngineIsWaitedFor) {
  engine_file("plan", "deaf");
  auto app = start_app((testing::source_path(__FILE__).parent_path() / "../../tests/fakes/fake_runner.sh").string(),
                       false);
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !window_named(session_, "Corvessa").empty(); }));
  ASSERT_TRUE(host_->ask("wait").contains("item"));
  const auto pid_file = home_ / ".local/share/app.corvessa.desktop/engine/pid.1";
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !pellakin::testing::read_file(pid_file).empty(); }));
  const pid_t engine = std::stoi(pellakin::testing::read_file(pid_file));

  ASSERT_EQ(host_->ask("click Quit")["ok"], true);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return window_named(session_, "Corvessa").empty(); }));
  EXPECT_TRUE(pellakin::testing::eventually([&] { return host_->ask("gone")["gone"] == true; }));
  const char state = process_state(engine);
  EXPECT_TRUE(state != 0 && state != 'Z') << "the window went only with the engine: " << state;
  EXPECT_EQ(app->wait()->code, 0);
  EXPECT_TRUE(pellakin::testing::wait_gone(engine));
}

// Started again while the first copy still waits for its engine to stop, the program waits for
// that copy to end and then starts itself (window, engine), rather than ending with a failure.
TEST_F(GtkTraySignedIn, AStartDuringASlowQuitWaitsForItAndThenStarts) {
  engine_file("plan", "deaf");
  const auto runner = (testing::source_path(__FILE__).parent_path() / "../../tests/fakes/fake_runner.sh").string();
  auto first = start_app(runner, false);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !window_named(session_, "Corvessa").empty(); }));
  ASSERT_TRUE(host_->ask("wait").contains("item"));
  const auto engine_dir = home_ / ".local/share/app.corvessa.desktop/engine";
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !pellakin::testing::read_file(engine_dir / "pid.1").empty(); }));
  const pid_t engine = std::stoi(pellakin::testing::read_file(engine_dir / "pid.1"));

  ASSERT_EQ(host_->ask("click Quit")["ok"], true);
  // The first copy is in its quit: its window has gone while its engine still runs.
  ASSERT_TRUE(pellakin::testing::eventually([&] { return window_named(session_, "Corvessa").empty(); }));
  ASSERT_TRUE(process_state(engine) != 0 && process_state(engine) != 'Z');
  engine_file("plan", "serve");
  auto second = start_app(runner, false);
  ASSERT_TRUE(second) << second.error();

  EXPECT_EQ(first->wait()->code, 0);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !window_named(session_, "Corvessa").empty(); },
                                            std::chrono::seconds(60)));
  EXPECT_TRUE(pellakin::testing::eventually(
      [&] { return !pellakin::testing::read_file(engine_dir / "pid.2").empty(); }, std::chrono::seconds(60)));
  auto running = second->try_wait();
  EXPECT_TRUE(running && !*running);
  const auto log = pellakin::testing::read_file(home_ / ".local/state/app.corvessa.desktop/desktop.log");
  EXPECT_EQ(log.find("already running"), std::string::npos) << log;
  ::kill(second->pid(), SIGTERM);
  EXPECT_EQ(second->wait()->code, 0);
}

// The build's own program, signed in, starts the build's engine: it stands beside the program
// as the installed one does.
TEST_F(GtkTraySignedIn, TheBuildsProgramStartsTheBuildsEngine) {
  process::Command cmd(testing::desktop_bin_dir() + "/corvessa-desktop");
  cmd.arg("--hidden");
  auto app = spawn_in_session(std::move(cmd));
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(host_->ask("wait").contains("item"));
  const auto log_path = home_ / ".local/state/app.corvessa.desktop/desktop.log";
  const std::string beside = (stdfs::canonical(testing::desktop_bin_dir()) / "pellakin").string();
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    return pellakin::testing::read_file(log_path).find("engine: starting " + beside) != std::string::npos;
  })) << pellakin::testing::read_file(log_path);
  EXPECT_EQ(pellakin::testing::read_file(log_path).find("The engine is missing"), std::string::npos)
      << pellakin::testing::read_file(log_path);

  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

// Without an engine the menu says so and offers no start, which could only fail.
TEST_F(GtkTraySignedIn, AMissingEngineIsShownWithoutAStartItem) {
  auto app = start_app((home_ / "no-such-engine").string());
  ASSERT_TRUE(app) << app.error();
  ASSERT_TRUE(host_->ask("wait").contains("item"));
  std::vector<std::string> labels;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    labels.clear();
    const Json menu = host_->ask("menu");
    for (const auto& row : menu["rows"])
      if (row["type"] != "separator") labels.push_back(row["label"].get<std::string>());
    return std::find(labels.begin(), labels.end(), "The engine is missing: reinstall Corvessa") != labels.end();
  })) << fmt::format("{}", fmt::join(labels, " | "));
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "Start agents"), labels.end()) << fmt::format("{}", fmt::join(labels, " | "));

  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

// The deploy-command window from the panel's menu, the engine listing one Dev folder with its
// command: the screenshot of the window shows the saved command's green mark.
TEST_F(GtkTraySignedIn, TheDeployWindowOpensFromTheMenuAndDrawsTheFoldersSavedCommand) {
  engine_file("plan", "serve");
  engine_file(
      "status",
      R"({"type":"status","state":"online","dev_supported":true,"dev_folder":"shop","dev_folders":[{"id":"abc12345",)"
      R"("name":"shop","path":"/home/owner/Projects/shop","deploy_command":["/opt/tools/ship","production","--yes"]}]})"
      "\n");
  auto app = start_app();
  ASSERT_TRUE(app) << app.error();

  const std::string row = "Deploy command of a project folder\u2026";
  ASSERT_TRUE(host_->ask("wait").contains("item"));
  Json menu;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    menu = host_->ask("menu");
    for (const auto& r : menu["rows"])
      if (r["label"] == row) return true;
    return false;
  })) << menu;
  ASSERT_EQ(host_->ask("click " + row)["ok"], true);
  const std::string title = "Deploy command of a project folder";
  std::string window;
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !(window = window_named(session_, title)).empty(); }));

  // The page's green "Command saved" (not the grey "No command") is drawn.
  const auto shot = (home_ / "deploy.png").string();
  std::string box;
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    session_.output({"import", "-window", window, shot});
    box = session_.output({"convert", shot, "-fill", "black", "+opaque", "srgb(16,185,129)", "-fill", "white", "-opaque",
                          "srgb(16,185,129)", "-format", "%@", "info:"});
    int w = 0, h = 0, x = 0, y = 0;
    return std::sscanf(box.c_str(), "%dx%d+%d+%d", &w, &h, &x, &y) == 4 && w > 40 && h > 5 && h < 40;
  })) << box;
  EXPECT_EQ(session_.output({"identify", "-format", "%wx%h", shot}), "620x560");

  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait()->code, 0);
}

}  // namespace
}  // namespace pellakin::desktop
