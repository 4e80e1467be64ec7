#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/core/hex.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/session_bus.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/platform/accelerator.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/secret_service.hpp"
#include "desktop/testing/small_file_system.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;
namespace stdfs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kLocalService = {
    {"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/base/"}};

int file_mode(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string log_text(const ScriptedApp& app) { return pellakin::testing::read_file(app.log_dir() / "desktop.log"); }

TEST(ScriptedApp, StartsWithTheMainWindowAtTheDashboardAndStaysOnAnExitRequest) {
  TempDir home;
  // A service that answers (404 to all), so the window is not sent to the offline page at once.
  testing::FakeService service(testing::FakeService::always(testing::FakeService::answer(404, "text/plain", "")));
  ScriptedApp app(home.path(), {}, {{"CORVESSA_SERVICE_URL", service.url() + "/base/"}});
  auto windows = app.request({{"op", "windows"}});
  ASSERT_EQ(windows["windows"].size(), 1u) << windows;
  EXPECT_EQ(windows["windows"][0]["label"], "main");
  EXPECT_EQ(windows["windows"][0]["url"], service.url() + "/dashboard");

  auto state = app.request({{"op", "state"}});
  EXPECT_EQ(state["dock"], true);
  EXPECT_EQ(state["managed"], Json::array({"AppState", "AccountState", "NotificationState", "SignInState",
                                            "IndicatorState", "ProjectListState", "UploadState", "TimeState",
                                            "AgentsHost", "UpdateHost", "BackupState", "VideoState",
                                            "VoiceCloneState", "CaptureSession", "VoiceState", "EngineSupervisor"}));

  // Closing the last window asks to exit without a code: refused, the application goes on.
  EXPECT_EQ(app.request({{"op", "exit-request"}})["prevented"], true);
  EXPECT_EQ(app.request({{"op", "invoke"}, {"window", "tray"}, {"url", "corvessa-app://localhost/index.html"},
                         {"command", "open_main"}})["ok"],
            true);
  EXPECT_EQ(app.request({{"op", "second-launch"}, {"args", {"corvessa-desktop"}}})["ok"], true);
  EXPECT_EQ(app.request({{"op", "windows"}})["windows"].size(), 1u);

  EXPECT_EQ(app.request({{"op", "exit-request"}, {"code", 3}})["prevented"], false);
  EXPECT_EQ(app.wait().code, 3);

  // The shortcuts the shell refused are warnings in a private log.
  auto text = log_text(app);
  EXPECT_NE(text.find("WARN  corvessa_desktop_lib] global hotkey unavailable: "), std::string::npos) << text;
  EXPECT_NE(text.find("WARN  corvessa_desktop_lib] voice note hotkey unavailable: "), std::string::npos);
  EXPECT_NE(text.find("INFO  corvessa_desktop_lib] second launch: showing the main window"), std::string::npos);
  EXPECT_EQ(file_mode(app.log_dir()), 0700);
  EXPECT_EQ(file_mode(app.log_dir() / "desktop.log"), 0600);
}

// Closing the main window leaves the program in the tray only while a panel shows the icon
// (its menu is the way back and to Quit); with none the close quits, as Quit does. The program's
// own taking down of the window (the tray's reload) is no close.
TEST(ScriptedApp, ClosingTheMainWindowQuitsWhenNoPanelShowsTheTrayIcon) {
  TempDir home;
  ScriptedApp app(home.path(), {}, kLocalService);
  EXPECT_EQ(app.request({{"op", "close"}, {"label", "main"}})["exited"], false);
  EXPECT_EQ(app.request({{"op", "windows"}})["windows"].size(), 0u);
  EXPECT_EQ(app.request({{"op", "state"}})["dock"], false);

  app.request({{"op", "tray-shown"}, {"shown", false}});
  app.request({{"op", "reopen"}});
  ASSERT_EQ(app.request({{"op", "menu"}, {"tray", true}, {"id", "reload"}})["ok"], true);
  EXPECT_TRUE(pellakin::testing::eventually([&] { return app.request({{"op", "windows"}})["windows"].size() == 1u; }));
  EXPECT_EQ(app.request({{"op", "close"}, {"label", "main"}})["exited"], true);
  EXPECT_EQ(app.wait().code, 0);
  EXPECT_NE(log_text(app).find("main window closed while no panel shows the tray icon: quitting"), std::string::npos)
      << log_text(app);
}

// Where no panel shows the tray icon, the main window carries the tray's menu with the tray page
// first: sign-in and settings, and tracking, are in reach without an icon, and the switch-on's
// refusal and the did-not-open page name it. A panel that shows the icon takes it away again.
TEST(ScriptedApp, TheMainWindowCarriesTheTrayMenuWhileNoPanelShowsTheIcon) {
  TempDir home;
  // A service that answers, so the window stays on the dashboard, which may ask for a switch-on.
  testing::FakeService service(testing::FakeService::always(testing::FakeService::answer(404, "text/plain", "")));
  ScriptedApp app(home.path(), {}, {{"CORVESSA_SERVICE_URL", service.url()}});
  auto main_menu = [&] { return app.request({{"op", "windows"}})["windows"][0]["menu"]; };
  EXPECT_EQ(main_menu(), Json::array());
  app.request({{"op", "tray-shown"}, {"shown", false}});
  const Json menu = main_menu();
  ASSERT_GE(menu.size(), 4u) << menu;
  EXPECT_EQ(menu[0], "Corvessa");
  EXPECT_EQ(menu[1], "Sign-in and settings\u2026");
  EXPECT_EQ(menu[2], "Time tracking\u2026");
  EXPECT_EQ(menu.back(), "Quit");
  EXPECT_EQ(std::count(menu.begin(), menu.end(), "Open Corvessa"), 0) << menu;

  for (const auto& [row, page] : {std::pair{"panel-home", "/index.html?tab=home"},
                                  std::pair{"panel-tracking", "/index.html?tab=tracking"}}) {
    ASSERT_EQ(app.request({{"op", "menu"}, {"window", "main"}, {"id", row}})["ok"], true) << row;
    const Json windows = app.request({{"op", "windows"}})["windows"];
    auto tray = std::find_if(windows.begin(), windows.end(), [](const Json& w) { return w["label"] == "tray"; });
    ASSERT_NE(tray, windows.end()) << windows;
    EXPECT_EQ((*tray)["url"], "corvessa-app://localhost" + std::string(page));
    app.request({{"op", "focus-lost"}, {"label", "tray"}});
  }
  // The switch-on asked for by the dashboard says where the sign-in is here.
  app.request({{"op", "navigate"}, {"window", "main"}, {"url", "corvessa://runner/enable?code=" + std::string(43, 'a')}});
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return app.request({{"op", "notifications"}})["notifications"].size() == 1; }));
  EXPECT_EQ(app.request({{"op", "notifications"}})["notifications"][0]["body"],
            "Sign in to the desktop app first (Corvessa menu of this window, Sign-in and settings), then try again.");
  // The did-not-open page's advice to quit and start again names that menu too.
  app.request({{"op", "navigate"}, {"window", "main"}, {"url", service.url() + "/dashboard/talk"}, {"fails", true}});
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    return app.request({{"op", "windows"}})["windows"][0]["url"].get<std::string>().ends_with("&quit=menu");
  })) << app.request({{"op", "windows"}});

  app.request({{"op", "tray-shown"}, {"shown", true}});
  EXPECT_EQ(main_menu(), Json::array());
  EXPECT_EQ(app.request({{"op", "menu"}, {"window", "main"}, {"id", "panel-home"}})["ok"], false);
}

// A second start at login (autostart twice) asks for no window: the running copy stays in the
// tray; a start without --hidden brings the window, and a hidden one leaves it as it is.
TEST(ScriptedApp, ASecondHiddenStartLeavesTheRunningCopyInTheTray) {
  TempDir home;
  ScriptedApp app(home.path(), {"--hidden"}, kLocalService);
  ASSERT_EQ(app.request({{"op", "windows"}})["windows"].size(), 0u);
  app.request({{"op", "second-launch"}, {"args", {"corvessa-desktop", "--hidden"}}});
  EXPECT_EQ(app.request({{"op", "windows"}})["windows"].size(), 0u);
  app.request({{"op", "second-launch"}, {"args", {"corvessa-desktop"}}});
  app.request({{"op", "second-launch"}, {"args", {"corvessa-desktop", "--hidden"}}});
  ASSERT_EQ(app.request({{"op", "windows"}})["windows"].size(), 1u);
  EXPECT_NE(log_text(app).find("second launch with --hidden: already running, no window asked for"),
            std::string::npos)
      << log_text(app);
}

// The panel that showed the icon goes while the main window is closed: the window comes back,
// so the program stays within reach, and its close then quits. With the window open it stays.
TEST(ScriptedApp, ThePanelGoingWhileTheMainWindowIsClosedShowsItAgain) {
  TempDir home;
  ScriptedApp app(home.path(), {}, kLocalService);
  app.request({{"op", "tray-shown"}, {"shown", false}});
  app.request({{"op", "tray-shown"}, {"shown", true}});
  ASSERT_EQ(app.request({{"op", "windows"}})["windows"].size(), 1u);
  EXPECT_EQ(app.request({{"op", "close"}, {"label", "main"}})["exited"], false);
  ASSERT_EQ(app.request({{"op", "windows"}})["windows"].size(), 0u);

  app.request({{"op", "tray-shown"}, {"shown", false}});
  const Json windows = app.request({{"op", "windows"}})["windows"];
  ASSERT_EQ(windows.size(), 1u) << windows;
  EXPECT_EQ(windows[0]["label"], "main");
  EXPECT_EQ(app.request({{"op", "state"}})["dock"], true);
  EXPECT_NE(log_text(app).find("the panel showing the tray icon went while the main window was closed: showing it"),
            std::string::npos)
      << log_text(app);
  EXPECT_EQ(app.request({{"op", "close"}, {"label", "main"}})["exited"], true);
  EXPECT_EQ(app.wait().code, 0);
}

TEST(ScriptedApp, ReloadItemReloadsOrCreatesTheMainWindow) {
  TempDir home;
  // A service that answers (404 to all): the window keeps the service's page and is reloaded,
  // not sent on from an offline page.
  testing::FakeService service(testing::FakeService::always(testing::FakeService::answer(404, "text/plain", "")));
  ScriptedApp app(home.path(), {"--hidden"}, {{"CORVESSA_SERVICE_URL", service.url()}});
  EXPECT_EQ(app.request({{"op", "state"}})["menu"],
            Json::parse(R"([{"id":"main-reload","text":"Reload","accelerator":"CmdOrCtrl+R","submenu":"View"}])"));
  app.request({{"op", "menu"}, {"id", "main-reload"}});
  auto windows = app.request({{"op", "windows"}})["windows"];
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["reloads"], 0);
  app.request({{"op", "menu"}, {"id", "main-reload"}});
  EXPECT_EQ(app.request({{"op", "windows"}})["windows"][0]["reloads"], 1);
}

TEST(ScriptedApp, HiddenAnywhereShowsNoWindowAndNoDock) {
  TempDir home;
  ScriptedApp app(home.path(), {"--other", "--hidden"}, kLocalService);
  EXPECT_EQ(app.request({{"op", "windows"}})["windows"].size(), 0u);
  EXPECT_EQ(app.request({{"op", "state"}})["dock"], false);
  // Reopening (the Dock icon) shows the main window.
  app.request({{"op", "reopen"}});
  EXPECT_EQ(app.request({{"op", "windows"}})["windows"].size(), 1u);
  EXPECT_EQ(app.request({{"op", "state"}})["dock"], true);
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

TEST(ScriptedApp, QuitWaitsForASilentTrackerThenStopsTheEngine) {
  TempDir home;
  auto env = kLocalService;
  env.emplace_back("CORVESSA_LOG", "debug");
  ScriptedApp app(home.path(), {"--script-tracker", "silent"}, env);
  ASSERT_TRUE(app.request({{"op", "state"}})["ok"]);
  auto start = std::chrono::steady_clock::now();
  auto answer = app.request({{"op", "quit"}});
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer["exited"], true);
  EXPECT_EQ(app.wait().code, 0);
  // A bound that cannot flake: the exit waited out the tracker's whole allowance, and did not
  // wait for anything as long as the engine's own deadline.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(10));
  auto text = log_text(app);
  auto tracker = text.find("exit: tracker did not answer in time");
  auto engine = text.find("exit: engine stopped");
  ASSERT_NE(tracker, std::string::npos) << text;
  ASSERT_NE(engine, std::string::npos);
  EXPECT_LT(tracker, engine);
}

TEST(ScriptedApp, AnAnsweringTrackerLetsTheExitGoOnAtOnce) {
  TempDir home;
  auto env = kLocalService;
  env.emplace_back("CORVESSA_LOG", "debug");
  ScriptedApp app(home.path(), {}, env);
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
  auto text = log_text(app);
  EXPECT_NE(text.find("exit: tracker stopped"), std::string::npos) << text;
}

// A keyring that wants its password while nobody answers the prompt: the reads at start ask
// nothing of it, the switch-off from the dashboard waits on it inside the supervisor's control
// lock, and the quit still ends, past the engine's stop deadline at most.
TEST(ScriptedApp, QuitDoesNotWaitForAKeychainPromptNobodyAnswers) {
  TempDir home;
  auto bus = pellakin::testing::start_bare_session_bus(home / "bus");
  ASSERT_TRUE(bus) << bus.error();
  const std::string address = "unix:path=" + (home / "bus").string();
  const auto record = home / "keychain.txt";
  process::Command fake("/usr/bin/python3");
  fake.arg((testing::source_path(__FILE__).parent_path() / "../../testing/fake_secret_service.py").string());
  fake.arg(record.string()).env("DBUS_SESSION_BUS_ADDRESS", address);
  fake.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  auto keyring = fake.spawn();
  ASSERT_TRUE(keyring) << keyring.error();
  std::string ready;
  char c = 0;
  while (ready.find('\n') == std::string::npos && ::read(keyring->stdout_pipe().get(), &c, 1) == 1) ready += c;
  ASSERT_EQ(ready, "ready\n");
  auto seen = [&](const std::string& line) {
    return pellakin::testing::eventually(
        [&] { return pellakin::testing::read_file(record).find(line + "\n") != std::string::npos; });
  };

  // The switch-off comes from the dashboard, so a service answers here (404 to all): without one
  // the window shows the offline page at once, and no page action is taken from there.
  testing::FakeService service(testing::FakeService::always(testing::FakeService::answer(404, "text/plain", "")));
  ScriptedApp app(home.path(), {},
                  {{"CORVESSA_SERVICE_URL", service.url()}, {"DBUS_SESSION_BUS_ADDRESS", address}});
  // The first reads find nothing and write nothing: no prompt.
  ASSERT_TRUE(seen("search runner-token"));
  EXPECT_EQ(app.request(testing::tray_call("auth_status"))["value"]["signed_in"], false);
  EXPECT_EQ(pellakin::testing::read_file(record).find("prompt"), std::string::npos);
  app.request({{"op", "navigate"}, {"window", "main"}, {"url", "corvessa://runner/disable"}});
  ASSERT_TRUE(seen("search runner-subject")) << log_text(app);  // only the switch-off asks this
  ASSERT_TRUE(seen("prompt")) << log_text(app);  // its item is locked: the delete waits
  // The switch-off is over while its delete waits: no lock of it holds up the stop.
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return log_text(app).find("agents: switched off on this computer") != std::string::npos; }));
  ASSERT_TRUE(app.send({{"op", "quit"}}));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return app.ended(); }, std::chrono::seconds(60)));
  EXPECT_EQ(app.wait().code, 0);
  EXPECT_EQ(log_text(app).find("still under way"), std::string::npos) << log_text(app);
}

// The Secret Service's method calls on its bus, one line each, as dbus-monitor's profile shows them.
class SecretServiceCalls {
 public:
  explicit SecretServiceCalls(const std::string& bus_address) {
    process::Command cmd("dbus-monitor");
    cmd.args({"--address", bus_address, "--profile", "type='method_call',interface='org.freedesktop.Secret.Prompt'",
              "type='method_call',interface='org.freedesktop.Secret.Service'",
              "type='method_call',interface='org.freedesktop.Secret.Collection'"});
    cmd.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
    if (auto child = cmd.spawn()) monitor_ = std::move(*child);
  }
  bool started() const { return monitor_.running(); }
  // Ends the record: the member name of every call seen.
  std::vector<std::string> members() {
    ::kill(monitor_.pid(), SIGTERM);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(monitor_.stdout_pipe().get(), chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    (void)monitor_.wait();
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("mc")) continue;
      out.push_back(line.substr(line.find_last_of('\t') + 1));
    }
    return out;
  }

 private:
  process::Child monitor_;
};

using testing::keyring_prompt;

// A session and a runner credential in a real gnome-keyring whose login keyring is locked at the
// program's start, its prompts shown on a virtual display, the program's calls recorded.
class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(session_.error(), "");
    keyring_.emplace(home_ / "keyring");
    if (!keyring_->error().empty()) GTEST_SKIP() << keyring_->error();
    for (const auto& [account, value] : std::vector<std::pair<std::string, std::string>>{
             {"api-token", R"({"token":"tok-9","expires_at":"2999-01-01T00:00:00Z"})"}, {"runner-token", "rt-1"}})
      ASSERT_TRUE(keyring_->secret_tool({"store", "--label=x", "service", "app.corvessa.desktop.tokens", "account",
                                         account}, hex_lower(value))
                      .status.success());
    ASSERT_EQ(keyring_->restart_locked(session_.display()), "");
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    auto env = kLocalService;
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address());
    return env;
  }

  TempDir home_;
  testing::DesktopSession session_{home_ / "desktop"};
  std::optional<testing::SecretServiceSession> keyring_;
};

// The first read of the session waits on the keyring's unlock prompt: the program answers and
// signs out meanwhile; declining is one prompt for the session and the credential together,
// logged once in words, and the read writes nothing.
TEST_F(LockedKeyring, TheProgramAnswersBehindThePromptAndADeclineIsOneAskLoggedOnce) {
  SecretServiceCalls calls(keyring_->bus_address());
  ASSERT_TRUE(calls.started());
  {
    ScriptedApp app(home_.path(), {"--hidden"}, env());
    ASSERT_TRUE(pellakin::testing::eventually([&] { return !keyring_prompt(session_).empty(); },
                                              std::chrono::seconds(60)))
        << log_text(app);
    EXPECT_EQ(json::write(app.request(testing::tray_call("auth_status"))["value"]),
              R"({"signed_in":false,"expires_at":null,"error":null})");
    const auto prompt = keyring_prompt(session_);
    session_.output({"xdotool", "windowactivate", "--sync", prompt, "key", "Escape"});
    ASSERT_TRUE(pellakin::testing::eventually([&] { return keyring_prompt(session_).empty(); }));
    const std::string locked = "keychain: the keyring stays locked (its password was not given)";
    ASSERT_TRUE(pellakin::testing::eventually([&] { return log_text(app).find(locked) != std::string::npos; }));
    // The credential is read after the session: past the decline, it asks nothing.
    EXPECT_EQ(json::write(app.request(testing::tray_call("auth_status"))["value"]),
              R"({"signed_in":false,"expires_at":null,"error":null})");
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
    const auto text = log_text(app);
    EXPECT_EQ(text.find(locked), text.rfind(locked)) << text;
    EXPECT_EQ(text.find("Object does not exist"), std::string::npos) << text;
    EXPECT_EQ(text.find("could not note the move"), std::string::npos) << text;
  }
  const auto members = calls.members();
  EXPECT_EQ(std::count(members.begin(), members.end(), "Prompt"), 1) << fmt::format("{}", fmt::join(members, " "));
  for (const char* write : {"CreateItem", "CreateCollection"})
    EXPECT_EQ(std::count(members.begin(), members.end(), write), 0) << write;
}

TEST_F(LockedKeyring, SignOutAnswersWhileThePromptWaits) {
  ScriptedApp app(home_.path(), {"--hidden"}, env());
  ASSERT_TRUE(
      pellakin::testing::eventually([&] { return !keyring_prompt(session_).empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(app.request(testing::tray_call("sign_out"))["ok"], true);
  EXPECT_EQ(app.request(testing::tray_call("auth_status"))["value"]["signed_in"], false);
  EXPECT_FALSE(keyring_prompt(session_).empty());  // the prompt was still up all along
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

// Signed out while the unlock prompt is up, which is then declined: the removal raises no second
// prompt, and the next start, with the keyring unlocked, is signed out and removes the session
// and the runner credential the sign-out switched off with it.
TEST_F(LockedKeyring, ASignOutBehindADeclinedPromptHoldsAtTheNextStart) {
  const auto data = home_ / ".local/share/app.corvessa.desktop";
  SecretServiceCalls calls(keyring_->bus_address());
  ASSERT_TRUE(calls.started());
  {
    ScriptedApp app(home_.path(), {"--hidden"}, env());
    app.request(testing::tray_call("auth_status"));  // the first read, which waits on the prompt
    ASSERT_TRUE(pellakin::testing::eventually([&] { return !keyring_prompt(session_).empty(); },
                                              std::chrono::seconds(60)));
    EXPECT_EQ(app.request(testing::tray_call("sign_out"))["ok"], true);
    const auto prompt = keyring_prompt(session_);
    session_.output({"xdotool", "windowactivate", "--sync", prompt, "key", "Escape"});
    ASSERT_TRUE(pellakin::testing::eventually([&] {
      return log_text(app).find("sign-out: the keychain keeps the session until it can be removed") != std::string::npos;
    })) << log_text(app);
    EXPECT_TRUE(keyring_prompt(session_).empty());
    EXPECT_EQ(app.request(testing::tray_call("auth_status"))["value"]["signed_in"], false);
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }
  const auto members = calls.members();
  EXPECT_EQ(std::count(members.begin(), members.end(), "Prompt"), 1) << fmt::format("{}", fmt::join(members, " "));
  EXPECT_TRUE(stdfs::exists(data / "signed_out"));
  EXPECT_TRUE(stdfs::exists(data / "agents_off"));

  ASSERT_EQ(keyring_->restart_unlocked(), "");
  auto item = [&](const char* account) {
    return keyring_->secret_tool({"lookup", "service", "app.corvessa.desktop.tokens", "account", account});
  };
  ASSERT_TRUE(item("api-token").status.success());  // the old session is still there to take
  ASSERT_TRUE(item("runner-token").status.success());
  {
    ScriptedApp app(home_.path(), {"--hidden"}, env());
    EXPECT_EQ(json::write(app.request(testing::tray_call("auth_status"))["value"]),
              R"({"signed_in":false,"expires_at":null,"error":null})");
    EXPECT_TRUE(pellakin::testing::eventually([&] { return !item("api-token").status.success(); }));
    EXPECT_TRUE(pellakin::testing::eventually([&] { return !stdfs::exists(data / "signed_out"); }));
    EXPECT_TRUE(pellakin::testing::eventually([&] { return !item("runner-token").status.success(); })) << log_text(app);
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }
}

// A sign-out that neither a mark (the disk is full) nor the keychain (locked again, its prompt
// declined) can keep: the user is told at once, and the session stays unused in this run. The
// switch-off of agents that comes with it is told as not kept either, never as holding.
TEST_F(LockedKeyring, ASignOutNothingCanKeepIsToldAtOnceAndTheSessionStaysUnused) {
  const auto data = home_ / ".local/share/app.corvessa.desktop";
  testing::SmallFileSystem disk(data, 1u << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  ASSERT_EQ(keyring_->restart_unlocked(), "");  // its prompter stays for the removal's prompt
  ScriptedApp app(home_.path(), {"--hidden"}, env());
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] { return app.request(testing::tray_call("auth_status"))["value"]["signed_in"] == true; }));
  ASSERT_TRUE(keyring_->lock_login());
  disk.fill();
  EXPECT_EQ(app.request(testing::tray_call("sign_out"))["ok"], true);
  const std::string why =
      "You are signed out until Corvessa quits, but its next start would sign you in again: the disk is full and the "
      "keyring is locked. Make room on the disk or unlock the keyring; once Corvessa has started again, sign out "
      "again.";
  const Json told = {{"title", "Sign-out not kept"}, {"body", why}};
  const Json agents_told = {
      {"title", "Switch-off not kept"},
      {"body",
       "Agents are off until Corvessa quits, but its next start would run them again: the disk is full and the "
       "keyring is locked. Make room on the disk or unlock the keyring; once Corvessa has started again, switch agents "
       "off again."}};
  Json shown;
  ASSERT_TRUE(pellakin::testing::eventually(
      [&] {
        if (const auto prompt = keyring_prompt(session_); !prompt.empty())
          session_.output({"xdotool", "windowactivate", "--sync", prompt, "key", "Escape"});
        shown = app.request({{"op", "notifications"}})["notifications"];
        return std::find(shown.begin(), shown.end(), told) != shown.end() &&
               std::find(shown.begin(), shown.end(), agents_told) != shown.end();
      },
      std::chrono::seconds(60)))
      << shown << log_text(app);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), told), 1) << shown;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), agents_told), 1) << shown;
  EXPECT_EQ(shown.size(), 2u) << shown;
  EXPECT_EQ(json::write(app.request(testing::tray_call("auth_status"))["value"]),
            json::write(Json{{"signed_in", false}, {"expires_at", nullptr}, {"error", why}}));
  EXPECT_FALSE(stdfs::exists(data / "signed_out"));
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

// A quit while the program's unlock prompt is up takes the prompt with it.
TEST_F(LockedKeyring, AQuitDismissesThePromptItRaised) {
  const struct {
    const char* way;
    Json request;
  } quits[] = {{"the scripted quit", {{"op", "quit"}}},
               {"the tray's Quit", {{"op", "menu"}, {"tray", true}, {"id", "quit"}}}};
  for (const auto& [way, request] : quits) {
    SCOPED_TRACE(way);
    ASSERT_EQ(keyring_->restart_locked(session_.display()), "");  // a prompter that has not idled out
    ScriptedApp app(home_.path(), {"--hidden"}, env());
    app.request(testing::tray_call("auth_status"));  // the first read, which waits on the prompt
    ASSERT_TRUE(pellakin::testing::eventually([&] { return !keyring_prompt(session_).empty(); },
                                              std::chrono::seconds(60)));
    app.request(request);
    EXPECT_EQ(app.wait().code, 0);
    EXPECT_TRUE(pellakin::testing::eventually([&] { return keyring_prompt(session_).empty(); }));
  }
}

TEST(ScriptedApp, StateFilesAreReadOrMovedAside) {
  TempDir home;
  auto data = home / ".local/share/app.corvessa.desktop";
  home.write(".local/share/app.corvessa.desktop/voice_settings.json", "{");
  home.write(".local/share/app.corvessa.desktop/runner.json", R"({"paused": true})");
  home.write(".local/share/app.corvessa.desktop/voice_draft.json", "not json");
  {
    ScriptedApp app(home.path(), {}, kLocalService);
    app.request({{"op", "quit"}});
    app.wait();
    auto text = log_text(app);
    auto expected = "WARN  corvessa_desktop_lib::store] " + (data / "voice_settings.json").string() +
                    " is unreadable (";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find("); moved aside"), std::string::npos);
  }
  EXPECT_FALSE(stdfs::exists(data / "voice_settings.json"));
  EXPECT_EQ(pellakin::testing::read_file(data / "voice_settings.json.bad"), "{");
  EXPECT_TRUE(stdfs::exists(data / "runner.json"));
  EXPECT_EQ(pellakin::testing::read_file(data / "voice_draft.json.bad"), "not json");
}

TEST(ScriptedApp, FirstStartWritesOnlyTheInstallationIdAndAValidIdIsKept) {
  TempDir home;
  auto data = home / ".local/share/app.corvessa.desktop";
  {
    ScriptedApp app(home.path(), {"--hidden"}, kLocalService);
    EXPECT_EQ(app.request({{"op", "invoke"}, {"window", "tray"}, {"url", "corvessa-app://localhost/index.html"},
                           {"command", "queue_status"}})["value"],
              Json::parse(R"({"queued":0,"failed":0,"items":[]})"));
    app.request({{"op", "quit"}});
    app.wait();
  }
  EXPECT_EQ(file_mode(data), 0700);
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(data))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
  EXPECT_EQ(file_mode(data / "state.json"), 0600);
  auto text = pellakin::testing::read_file(data / "state.json");
  ASSERT_EQ(text.size(), 75u) << text;
  auto id = text.substr(19, 36);
  EXPECT_EQ(text, "{\n  \"install_id\": \"" + id + "\",\n  \"subject\": \"\"\n}");
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;

  const std::string kept = R"({"install_id":"0123456789ABCDEF0123456789ABCDEF","subject":"b:u","x":1})";
  home.write(".local/share/app.corvessa.desktop/state.json", kept);
  const auto written = stdfs::last_write_time(data / "state.json");
  {
    ScriptedApp app(home.path(), {"--hidden"}, kLocalService);
    app.request({{"op", "quit"}});
    app.wait();
  }
  EXPECT_EQ(pellakin::testing::read_file(data / "state.json"), kept);
  EXPECT_EQ(stdfs::last_write_time(data / "state.json"), written);
}

// A state file the program cannot read is kept beside it and the start goes on: a byte that is
// not UTF-8 costs no installation id, a folder does not end the start, a FIFO does not hang it.
TEST(ScriptedApp, UnreadableStateFilesAreMovedAsideAndTheStartGoesOn) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto start_and_quit = [](TempDir& home) {
    ScriptedApp app(home.path(), {"--hidden"}, kLocalService);
    EXPECT_EQ(app.request({{"op", "invoke"}, {"window", "tray"}, {"url", "corvessa-app://localhost/index.html"},
                           {"command", "queue_status"}})["value"],
              Json::parse(R"({"queued":0,"failed":0,"items":[]})"));
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
    return log_text(app);
  };
  {
    TempDir home;
    auto data = home / ".local/share/app.corvessa.desktop";
    const std::string broken = R"({"install_id":")" + id + "\",\"subject\":\"b:\xffu\"}";
    home.write(".local/share/app.corvessa.desktop/state.json", broken);
    auto log = start_and_quit(home);
    EXPECT_EQ(pellakin::testing::read_file(data / "state.json.bad"), broken);
    EXPECT_EQ(pellakin::testing::read_file(data / "state.json"),
              "{\n  \"install_id\": \"" + id + "\",\n  \"subject\": \"\"\n}");
    EXPECT_NE(log.find("WARN  corvessa_desktop_lib::store] " + (data / "state.json").string() +
                       " is unreadable (not valid UTF-8); moved aside"),
              std::string::npos)
        << log;
  }
  {
    TempDir home;
    auto data = home / ".local/share/app.corvessa.desktop";
    stdfs::create_directories(data / "state.json" / "inner");
    auto log = start_and_quit(home);
    EXPECT_TRUE(stdfs::is_directory(data / "state.json.bad" / "inner"));
    auto written = json::parse(pellakin::testing::read_file(data / "state.json"));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->at("install_id").get<std::string>().size(), 36u);
    EXPECT_NE(log.find("state.json is unreadable (a folder, not a file); moved aside"), std::string::npos) << log;
  }
  {
    TempDir home;
    auto data = home / ".local/share/app.corvessa.desktop";
    stdfs::create_directories(data);
    ASSERT_EQ(::mkfifo((data / "queue.json").c_str(), 0600), 0);
    auto log = start_and_quit(home);
    EXPECT_EQ(stdfs::status(data / "queue.json.bad").type(), stdfs::file_type::fifo);
    EXPECT_FALSE(stdfs::exists(data / "queue.json"));
    EXPECT_NE(log.find("queue.json is unreadable (not a regular file); moved aside"), std::string::npos) << log;
  }
}

// A queue.json that cannot be read is moved aside, and the user is told how many captures it held
// and where the file is; a cut file still says where it is.
TEST(ScriptedApp, AnUnreadableQueueIsMovedAsideWithANoticeOfItsCaptures) {
  const struct {
    const char* text;
    const char* held;
  } cases[] = {
      {R"({"items":[{"id":"a","kind":"task","payload":{},"created_at":1,"attempts":0,"next_attempt_at":0},{"id":2}]})",
       "It held 2 captures not sent yet."},
      {R"({"items":[{"id":"a","kind":"ta)", "Captures not sent yet may be in it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir home;
    auto data = home / ".local/share/app.corvessa.desktop";
    home.write(".local/share/app.corvessa.desktop/queue.json", c.text);
    ScriptedApp app(home.path(), {"--hidden"}, kLocalService);
    EXPECT_EQ(app.request({{"op", "notifications"}})["notifications"],
              (Json{{{"title", "Upload queue could not be read"},
                     {"body", std::string(c.held) + " The file is kept as " + (data / "queue.json.bad").string() + "."}}}));
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
    EXPECT_EQ(pellakin::testing::read_file(data / "queue.json.bad"), c.text);
  }
}

// A capture held by its due time, as a clock set back while the program was closed leaves it:
// the tray offers it for a retry, which clears the wait and is saved.
TEST(ScriptedApp, ACaptureHeldByItsDueTimeCanBeRetriedFromTheTray) {
  TempDir home;
  auto data = home / ".local/share/app.corvessa.desktop";
  home.write(".local/share/app.corvessa.desktop/queue.json",
             R"({"items":[{"id":"a","kind":"task","payload":{"title":"t"},"created_at":1,"attempts":2,)"
             R"("next_attempt_at":32503680000000,"status":"queued","last_error":null},)"
             R"({"id":"b","kind":"task","payload":{"title":"u"},"created_at":1,"attempts":0,"next_attempt_at":0,)"
             R"("status":"queued","last_error":null}]})");
  ScriptedApp app(home.path(), {"--hidden"}, kLocalService);
  auto waiting = [&] {
    std::vector<bool> out;
    const Json status = app.request(testing::tray_call("queue_status"));
    for (const auto& item : status["value"]["items"]) out.push_back(item["waiting"]);
    return out;
  };
  EXPECT_EQ(waiting(), (std::vector<bool>{true, false}));
  EXPECT_EQ(app.request(testing::tray_call("queue_retry", {{"id", "a"}}))["ok"], true);
  EXPECT_EQ(waiting(), (std::vector<bool>{false, false}));
  const Json saved = json::parse(pellakin::testing::read_file(data / "queue.json")).value();
  EXPECT_EQ(saved["items"][0]["next_attempt_at"], 0);
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

// Every file another program can put in place, read at the start or by a page's first call, is
// read only when it is a regular file within its bound: a FIFO is moved aside and the start goes
// on, as is a state.json of gigabytes (sparse: nothing of it is ever read).
TEST(ScriptedApp, FifosAndAHugeStateFileNeitherHangNorSwellTheStart) {
  TempDir home;
  auto data = home / ".local/share/app.corvessa.desktop";
  const std::string recording = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<stdfs::path> fifos = {data / "voice_draft.json", home / "Videos/Corvessa/.backup/queue.json",
                                          data / "voice-profile/en/consent.json"};
  for (const auto& path : fifos) {
    stdfs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
  // A recording left by a crash whose description is a FIFO: read, found unusable, removed.
  stdfs::create_directories(data / "voice_recordings" / recording);
  ASSERT_EQ(::mkfifo((data / "voice_recordings" / recording / "meta.json").c_str(), 0600), 0);
  const auto state = data / "state.json";
  { std::ofstream(state) << R"({"install_id":"0f8fad5b-d9cb-469f-a165-70867728950e")"; }
  stdfs::resize_file(state, 3ull << 30);

  ScriptedApp app(home.path(), {"--hidden"}, kLocalService);
  EXPECT_EQ(app.request(testing::tray_call("queue_status"))["value"],
            *json::parse(R"({"queued":0,"failed":0,"items":[]})"));
  EXPECT_EQ(app.request({{"op", "invoke"}, {"window", "main"}, {"url", "https://app.corvessa.com/dashboard/talk/videos"},
                         {"command", "voice_profile_status"}, {"args", Json::object()}})["ok"],
            true);
  ASSERT_TRUE(pellakin::testing::eventually([&] { return !stdfs::exists(data / "voice_recordings" / recording); }));
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
  const auto log = log_text(app);
  for (const auto& path : fifos) {
    auto aside = path;
    aside.replace_extension(".json.bad");
    EXPECT_EQ(stdfs::status(aside).type(), stdfs::file_type::fifo) << path;
    EXPECT_NE(log.find(path.string() + " is unreadable (not a regular file); moved aside"), std::string::npos)
        << path << "\n" << log;
  }
  // The huge file is kept aside whole; nothing of it was read, so a new installation id is made.
  EXPECT_EQ(stdfs::file_size(data / "state.json.bad"), 3ull << 30);
  EXPECT_NE(log.find(state.string() + " is unreadable (3221225472 bytes, more than the 16777216 it may hold); moved aside"),
            std::string::npos)
      << log;
  auto written = json::parse(pellakin::testing::read_file(state));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->at("install_id").get<std::string>().size(), 36u);
}

TEST(ScriptedApp, AReplacedInstallationIdIsLoggedAndKeptAside) {
  TempDir home;
  auto data = home / ".local/share/app.corvessa.desktop";
  const std::string old = R"({"install_id":"0f8fad5b","subject":""})";
  home.write(".local/share/app.corvessa.desktop/state.json", old);
  ScriptedApp app(home.path(), {"--hidden"}, kLocalService);
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
  auto log = log_text(app);
  EXPECT_NE(log.find("WARN  corvessa_desktop_lib::store] the installation id in state.json is not a UUID; replaced by a "
                     "new one, the file moved to state.json.bad"),
            std::string::npos)
      << log;
  EXPECT_EQ(pellakin::testing::read_file(data / "state.json.bad"), old);
}

TEST(ScriptedApp, UnreadableSettingsGiveTheDefaultsToTheTray) {
  struct Case {
    std::string file;
    std::string groups;
    bool moved;
  };
  for (const auto& c : {Case{R"({"groups": null})", R"({"leads":true,"payments":true,"tasks":true,"uptime":true,"inbox":true,"other":false})", true},
                        Case{R"({"groups":{"other":true}})", R"({"leads":true,"payments":true,"tasks":true,"uptime":true,"inbox":true,"other":true})", false}}) {
    TempDir home;
    auto data = home / ".local/share/app.corvessa.desktop";
    home.write(".local/share/app.corvessa.desktop/settings.json", c.file);
    ScriptedApp app(home.path(), {"--hidden"}, kLocalService);
    auto reply = app.request({{"op", "invoke"}, {"window", "tray"}, {"url", "corvessa-app://localhost/index.html"},
                              {"command", "get_settings"}});
    EXPECT_EQ(reply["value"]["groups"], Json::parse(c.groups)) << reply;
    EXPECT_EQ(reply["value"]["default_project_id"], nullptr);
    app.request({{"op", "quit"}});
    app.wait();
    EXPECT_EQ(stdfs::exists(data / "settings.json.bad"), c.moved) << c.file;
    if (c.moved) {
      EXPECT_NE(log_text(app).find("settings.json is unreadable ("), std::string::npos);
    }
  }
}

TEST(ScriptedApp, BackupFoldersAreCleanedOnlyAfterAReadableQueue) {
  constexpr const char* kR1 = "00000000-0000-4000-8000-000000000001";
  constexpr const char* kR2 = "00000000-0000-4000-8000-000000000002";
  constexpr const char* kR3 = "00000000-0000-4000-8000-000000000003";
  constexpr const char* kR4 = "00000000-0000-4000-8000-000000000004";
  constexpr const char* kPiece = R"({"index":1,"file":"part-0001.mp4","size":1})";
  // Started now: the worker lets a closed record older than a week go at its first pass.
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  auto run_once = [](const TempDir& home) {
    ScriptedApp app(home.path(), {}, kLocalService);
    app.request({{"op", "quit"}});
    app.wait();
  };
  {
    TempDir home;
    auto backup = home / "Videos/Corvessa/.backup";
    home.write("Videos/Corvessa/.backup/queue.json",
               fmt::format(R"({{"recs":[{{"id":"{}","project":"p","startedAt":{},"parts":[{}],"finished":true}},
                   {{"id":"{}","project":"p","startedAt":{},"parts":[{}],"dropped":true}},
                   {{"id":"{}","project":"p","startedAt":{},"parts":[]}},
                   {{"id":"../keep","project":"p","startedAt":1,"parts":[{}]}},
                   {{"id":"{}","project":"p","startedAt":{},"parts":[{}],"closed":false,"sha256":"{}","durationMs":5}}]}})",
                           kR1, started, kPiece, kR2, started, kPiece, kR3, started, kPiece, kR4, started, kPiece,
                           std::string(64, 'a')));
    // A record naming a folder outside the backup folder is left out; that folder is never touched.
    home.write("Videos/Corvessa/keep/part-0001.mp4", "mine");
    for (auto name : {kR1, kR2, kR3, kR4, "other"}) home.write(std::string("Videos/Corvessa/.backup/") + name + "/part", "x");
    // A link to a folder outside: the link may go, what it points at stays.
    home.write("outside/keep.me", "precious");
    stdfs::create_directory_symlink(home / "outside", backup / "planted");
    {
      // Kept running until the worker has written the queue again (compact, on one line), so a
      // week-old record naming "../keep" would have been let go with its folder by then.
      ScriptedApp app(home.path(), {}, kLocalService);
      EXPECT_TRUE(pellakin::testing::eventually(
          [&] { return pellakin::testing::read_file(backup / "queue.json").find('\n') == std::string::npos; }));
      app.request({{"op", "quit"}});
      app.wait();
    }
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(backup)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{kR4, "queue.json"}));
    EXPECT_EQ(pellakin::testing::read_file(home / "outside/keep.me"), "precious");
    EXPECT_EQ(pellakin::testing::read_file(home / "Videos/Corvessa/keep/part-0001.mp4"), "mine");
  }
  {
    TempDir home;
    home.write("Videos/Corvessa/.backup/queue.json", "{ not json");
    home.write("Videos/Corvessa/.backup/R1/part", "x");
    home.write("Videos/Corvessa/.backup/R2/part", "x");
    run_once(home);
    EXPECT_TRUE(stdfs::exists(home / "Videos/Corvessa/.backup/R1/part"));
    EXPECT_TRUE(stdfs::exists(home / "Videos/Corvessa/.backup/R2/part"));
    // The unreadable queue is kept aside, as every unreadable state file is.
    EXPECT_FALSE(stdfs::exists(home / "Videos/Corvessa/.backup/queue.json"));
    EXPECT_EQ(pellakin::testing::read_file(home / "Videos/Corvessa/.backup/queue.json.bad"), "{ not json");
  }
}

TEST(ScriptedApp, AServiceOverrideOutsideTheRulesIsRefusedAtStart) {
  TempDir home;
  ScriptedApp app(home.path(), {}, {{"CORVESSA_SERVICE_URL", "http://example.com"}});
  const Json shown = app.request({{"op", "dialogs"}, {"answers", {"Quit"}}})["shown"];
  ASSERT_EQ(shown.size(), 1u) << shown;
  EXPECT_EQ(shown[0]["title"], "Corvessa could not start");
  EXPECT_EQ(app.wait().code, 1);
  EXPECT_FALSE(stdfs::exists(app.data_dir()));
}

TEST(ScriptedApp, TheScriptSocketFolderMustBePrivate) {
  TempDir home;
  stdfs::create_directories(home / "script");
  ::chmod((home / "script").c_str(), 0755);
  process::Command cmd(testing::desktop_bin_dir() + "/corvessa-desktop-scripted");
  cmd.arg("--script-socket").arg((home / "script/s.sock").string()).env("HOME", home.path().string());
  cmd.std_err(process::Stdio::null);
  auto child = cmd.spawn();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait()->code, 2);
  EXPECT_FALSE(stdfs::exists(home / "script/s.sock"));
}

TEST(ScriptedApp, QuickCaptureOpensOneFloatingPanelAndClosesOnRequest) {
  TempDir home;
  ScriptedApp app(home.path(), {"--hidden"}, kLocalService);
  auto invoke = [&](const std::string& command) {
    return app.request({{"op", "invoke"}, {"window", "tray"}, {"url", "corvessa-app://localhost/index.html"},
                        {"command", command}});
  };
  auto capture_windows = [&] {
    Json found = Json::array();
    const Json all = app.request({{"op", "windows"}});
    for (const auto& w : all["windows"])
      if (w["label"] == "capture") found.push_back(w);
    return found;
  };
  EXPECT_EQ(invoke("open_capture")["value"], nullptr);
  EXPECT_EQ(invoke("open_capture")["value"], nullptr);
  auto windows = capture_windows();
  ASSERT_EQ(windows.size(), 1u) << windows;
  EXPECT_EQ(windows[0]["url"], "corvessa-app://localhost/capture.html");
  EXPECT_EQ(json::write(windows[0]["frame"]),
            R"({"title":"Quick capture","width":520,"height":230,"resizable":false,"decorations":false,)"
            R"("always_on_top":true,"centered":true})");
  // The page's own close; a second close with no window is still answered.
  EXPECT_EQ(app.request({{"op", "invoke"}, {"window", "capture"}, {"url", "corvessa-app://localhost/capture.html"},
                         {"command", "close_capture"}})["value"],
            nullptr);
  EXPECT_TRUE(capture_windows().empty());
  EXPECT_EQ(invoke("open_capture")["ok"], true);
  EXPECT_EQ(capture_windows().size(), 1u);
}

}  // namespace
}  // namespace pellakin::desktop

namespace pellakin::desktop {
namespace {

TEST(ScriptedApp, TraySettingsAndTheCapturePreviewThroughTheProgram) {
  TempDir home;
  const auto file = home / ".local/share/app.corvessa.desktop/settings.json";
  ScriptedApp app(home.path(), {"--hidden"}, {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"}});
  auto invoke = [&](const std::string& window, const std::string& command, Json args) {
    const std::string page = window == "tray" ? "index.html" : "capture.html";
    return app.request({{"op", "invoke"}, {"window", window}, {"url", "corvessa-app://localhost/" + page},
                        {"command", command}, {"args", std::move(args)}});
  };
  auto set = invoke("tray", "set_settings", {{"settings", Json::object()}});
  EXPECT_EQ(json::write(set["value"]),
            R"({"groups":{"leads":true,"payments":true,"tasks":true,"uptime":true,"inbox":true,"other":false},"default_project_id":null})");
  const auto text = pellakin::testing::read_file(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;  // eleven lines
  EXPECT_NE(text.back(), '\n');
  auto refused = invoke("tray", "set_settings", {{"settings", {{"groups", {{"leads", 1}}}}}});
  EXPECT_NE(refused["ok"], true) << refused;
  EXPECT_EQ(pellakin::testing::read_file(file), text);

  auto preview = invoke("capture", "parse_capture", {{"text", "@nosuch idea"}, {"kind", "note"}});
  EXPECT_EQ(preview["value"]["warnings"], (Json{"No project matches @nosuch"})) << preview;
  EXPECT_EQ(preview["value"]["error"], "Notes need a project: add @project, or pick a default project in the tray");
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

// Global shortcuts reach the handler only as Ctrl+Alt with one key; Space brings up Quick
// capture (one window however often), its release and other modifiers do nothing.
TEST(ScriptedApp, CtrlAltSpaceOpensOneQuickCaptureWindow) {
  TempDir home;
  ScriptedApp app(home.path(), {"--hidden", "--script-shortcuts", "on"}, kLocalService);
  EXPECT_EQ(app.request({{"op", "state"}})["shortcuts"], (Json{"ctrl+alt+f", "ctrl+alt+space", "ctrl+alt+v"}));
  auto labels = [&] {
    Json out = Json::array();
    Json answer = app.request({{"op", "windows"}});
    for (const auto& w : answer["windows"]) out.push_back(w["label"]);
    return out;
  };
  app.request({{"op", "shortcut"}, {"accelerator", "ctrl+alt+space"}, {"pressed", false}});
  EXPECT_EQ(labels(), Json::array());
  app.request({{"op", "shortcut"}, {"accelerator", "ctrl+alt+space"}});
  app.request({{"op", "shortcut"}, {"accelerator", "ctrl+alt+space"}});
  EXPECT_EQ(labels(), (Json{"capture"}));
  EXPECT_EQ(app.request({{"op", "shortcut"}, {"accelerator", "ctrl+alt+shift+space"}})["ok"], false);
}

TEST(Accelerators, ModifiersThenOneKey) {
  struct Case {
    const char* text;
    std::optional<std::tuple<bool, bool, bool, bool, std::string>> want;  // ctrl, alt, shift, super, key
  };
  const Case cases[] = {
      {"ctrl+alt+space", std::tuple(true, true, false, false, "space")},
      {"Ctrl+Alt+D", std::tuple(true, true, false, false, "d")},
      {"ctrl+shift+alt+d", std::tuple(true, true, true, false, "d")},
      {"super+alt+d", std::tuple(false, true, false, true, "d")},
      {"ctrl+alt+", std::nullopt},
      {"hyper+d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_accelerator(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) { EXPECT_EQ(std::tuple(got->ctrl, got->alt, got->shift, got->super, got->key), *c.want) << c.text; }
  }
}

}  // namespace
}  // namespace pellakin::desktop
