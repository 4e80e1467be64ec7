// The Tracking tab's permission commands through the real program: desktop entries in the
// user's XDG folder, `gio launch` for a closed browser, and a real X display with and without a
// window manager. A real browser's grants are in the platform's browser tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <csignal>
#include <sstream>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/virtual_display.hpp"
#include "desktop/src/platform/browser_apps.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;
namespace stdfs = std::filesystem;

// The user's folders and their desktop entries.
struct BrowserWorld {
  TempDir home;
  stdfs::path run = home / "run";
  stdfs::path apps = home / ".local/share/applications";

  BrowserWorld() {
    stdfs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    stdfs::create_directories(apps);
    stdfs::create_directories(home / "no-system-data");
  }

  void entry(const std::string& file, const std::string& exec) const {
    std::ofstream(apps / file) << "[Desktop Entry]\nType=Application\nName=" << file << "\nExec=" << exec << "\n";
  }

  std::vector<std::pair<std::string, std::string>> env(const std::string& display) const {
    return {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/base/"},
            {"TZ", "UTC"},
            {"DISPLAY", display},
            {"XDG_RUNTIME_DIR", run.string()},
            {"XDG_DATA_DIRS", (home / "no-system-data").string()}};
  }
};

Json invoke_tray(ScriptedApp& app, const std::string& command, Json args = Json::object()) {
  return app.request(testing::tray_call(command, std::move(args)));
}

TEST(TimePermissions, FourBrowsersInTableOrderNoneRunning) {
  BrowserWorld world;
  world.home.write(".local/share/app.corvessa.desktop/time_settings.json",
                   R"({"browsers":{"com.google.Chrome":true,"org.mozilla.firefox":true}})");
  world.entry("com.google.Chrome.desktop", "/bin/true");
  world.entry("brave-browser.desktop", "/bin/true");
  world.entry("com.apple.Safari.desktop", "/bin/true");

  // No window of any of them: the installed ones are not running, Comet is not installed.
  const std::string expected_browsers =
      R"([{"bundle":"com.google.Chrome","name":"Google Chrome","installed":true,"enabled":true,"grant":"not_running"},)"
      R"({"bundle":"com.brave.Browser","name":"Brave","installed":true,"enabled":false,"grant":"not_running"},)"
      R"({"bundle":"ai.perplexity.comet","name":"Comet","installed":false,"enabled":false,"grant":"unknown"},)"
      R"({"bundle":"com.apple.Safari","name":"Safari","installed":true,"enabled":false,"grant":"not_running"}])";
  {
    testing::DesktopSession session(world.home / "session");
    ASSERT_EQ(session.error(), "");
    ScriptedApp app(world.home.path(), {}, world.env(session.display()));
    const auto reply = invoke_tray(app, "time_permissions");
    ASSERT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(json::write(reply["value"]),
              R"({"supported":true,"accessibility":true,"browsers":)" + expected_browsers + "}");
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }
  {
    // A bare X server names no active window: nothing in front can be read.
    pellakin::testing::VirtualDisplay bare;
    ASSERT_FALSE(bare.display().empty());
    ScriptedApp app(world.home.path(), {}, world.env(bare.display()));
    const auto reply = invoke_tray(app, "time_permissions");
    EXPECT_EQ(json::write(reply["value"]),
              R"({"supported":true,"accessibility":false,"browsers":)" + expected_browsers + "}");
    // Its answer is that report's, never a fixed yes.
    const auto granted = invoke_tray(app, "time_grant_accessibility");
    EXPECT_EQ(json::write(granted), R"({"ok":true,"value":false})");
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }
}

TEST(TimePermissions, AskingAClosedBrowserStartsItFirstAndTheTrackerLooksAgain) {
  BrowserWorld world;
  world.home.write(".local/share/app.corvessa.desktop/time_settings.json", R"({"enabled":true})");
  const auto starts = world.home / "starts.log";
  const auto launcher = world.home / "brave";
  std::ofstream(launcher) << "#!/bin/sh\necho started >> '" << starts.string() << "'\n";
  stdfs::permissions(launcher, stdfs::perms::owner_all);
  world.entry("brave-browser.desktop", launcher.string());
  world.entry("com.google.Chrome.desktop", "/bin/true");
  pellakin::testing::VirtualDisplay screen;
  ASSERT_FALSE(screen.display().empty());
  ScriptedApp app(world.home.path(), {}, world.env(screen.display()));

  // Unknown ids: nothing launched.
  for (const char* bundle : {"com.google.chrome", "org.mozilla.firefox"}) {
    const auto reply = invoke_tray(app, "time_ask_browser", {{"bundle", bundle}});
    EXPECT_EQ(json::write(reply), R"({"ok":true,"value":"unknown"})") << bundle;
  }
  for (const Json& args : {Json::object(), Json{{"bundle", 7}}}) {
    const auto reply = invoke_tray(app, "time_ask_browser", args);
    EXPECT_EQ(reply["ok"], false) << reply;
  }

  // Two asks at once: one launch, one answer for both. The started program shows no window of
  // the browser, so it still does not run.
  const Json ask_brave = testing::tray_call("time_ask_browser", {{"bundle", "com.brave.Browser"}});
  ASSERT_TRUE(app.send(ask_brave));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return stdfs::exists(starts); }));
  ASSERT_TRUE(app.send(ask_brave));
  EXPECT_EQ(json::write(app.next_answer()), R"({"ok":true,"value":"not_running"})");
  EXPECT_EQ(json::write(app.next_answer()), R"({"ok":true,"value":"not_running"})");
  std::ifstream in(starts);
  std::stringstream started;
  started << in.rdbuf();
  EXPECT_EQ(started.str(), "started\n");
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    std::ifstream log(app.log_dir() / "desktop.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str().find("browser permissions looked at again") != std::string::npos;
  }));
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

TEST(TimePermissions, HiddenLaunchersTakeTheEntryOrTheBundleId) {
  const stdfs::path entry = "/home/ada/.local/share/applications/brave-browser.desktop";
  const struct {
    HiddenLauncher launcher;
    std::vector<std::string> argv;
  } cases[] = {
      {HiddenLauncher::gio, {"/usr/bin/gio", "launch", entry.string()}},
      {HiddenLauncher::open, {"/usr/bin/open", "-g", "-j", "-b", "com.brave.Browser"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hidden_launch_argv(c.launcher, "com.brave.Browser", entry), c.argv);
}

}  // namespace
}  // namespace pellakin::desktop
