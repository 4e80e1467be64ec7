// The tray icon and its menu, driven through the scripted program.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <nlohmann/json.hpp>

#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;

const std::vector<std::pair<std::string, std::string>> kTrayService = {
    {"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"}};

std::vector<std::string> menu_ids(ScriptedApp& app) {
  std::vector<std::string> ids;
  const Json answer = app.request({{"op", "menu-rows"}});
  for (const auto& row : answer["rows"])
    ids.push_back(row["kind"] == "separator" ? "-" : row["id"].get<std::string>());
  return ids;
}

std::vector<std::string> window_labels(ScriptedApp& app) {
  std::vector<std::string> labels;
  const Json answer = app.request({{"op", "windows"}});
  for (const auto& w : answer["windows"]) labels.push_back(w["label"]);
  return labels;
}

TEST(TrayIcon, TheMenuWithoutAgentsAndItsRowsAct) {
  TempDir home;
  ScriptedApp app(home.path(), {"--hidden"}, kTrayService);
  EXPECT_EQ(menu_ids(app),
            (std::vector<std::string>{"open", "reload", "capture", "record-page", "-", "autostart", "-", "quit"}));
  // A status line is no row one can choose.
  EXPECT_EQ(app.request({{"op", "menu"}, {"tray", true}, {"id", "agents-status"}})["ok"], false);

  // Start at login: the autostart entry appears, the row is checked; again, and it goes.
  const auto entry = home / ".config/autostart/app.corvessa.desktop.desktop";
  auto autostart_checked = [&] {
    const Json answer = app.request({{"op", "menu-rows"}});
    for (const auto& row : answer["rows"])
      if (row["id"] == "autostart") return row["checked"].get<bool>();
    return false;
  };
  EXPECT_FALSE(autostart_checked());
  ASSERT_EQ(app.request({{"op", "menu"}, {"tray", true}, {"id", "autostart"}})["ok"], true);
  // The running program by its full path (here the scripted stand-in's).
  const auto program = std::filesystem::canonical(testing::desktop_bin_dir() + "/corvessa-desktop-scripted");
  EXPECT_NE(pellakin::testing::read_file(entry).find("\nExec=" + program.string() + " --hidden\n"), std::string::npos)
      << pellakin::testing::read_file(entry);
  EXPECT_TRUE(autostart_checked());
  app.request({{"op", "menu"}, {"tray", true}, {"id", "autostart"}});
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(autostart_checked());
  // A folder that cannot take the entry: the row stays unchecked and the user is told why.
  std::filesystem::remove_all(entry.parent_path());
  home.write(".config/autostart", "not a folder");
  app.request({{"op", "menu"}, {"tray", true}, {"id", "autostart"}});
  EXPECT_FALSE(autostart_checked());
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    const Json shown = app.request({{"op", "notifications"}});
    for (const auto& n : shown["notifications"])
      if (n["title"] == "Start at login" &&
          n["body"].get<std::string>().starts_with("Could not turn on Start at login: " + entry.parent_path().string()))
        return true;
    return false;
  })) << app.request({{"op", "notifications"}});
  std::filesystem::remove(entry.parent_path());

  // Reload with no main window opens one at once; Quick capture opens its panel.
  app.request({{"op", "menu"}, {"tray", true}, {"id", "reload"}});
  EXPECT_EQ(window_labels(app), std::vector<std::string>{"main"});
  app.request({{"op", "menu"}, {"tray", true}, {"id", "capture"}});
  EXPECT_EQ(window_labels(app), (std::vector<std::string>{"capture", "main"}));
  // Reload with a main window: it closes, and comes back once it is gone.
  app.request({{"op", "menu"}, {"tray", true}, {"id", "reload"}});
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    auto labels = window_labels(app);
    return std::find(labels.begin(), labels.end(), "main") != labels.end();
  }));
  app.request({{"op", "menu"}, {"tray", true}, {"id", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

TEST(TrayIcon, AClickOpensTheTrayWindowAtThePointAndTheNextClosesIt) {
  TempDir home;
  // A service that answers: the main window keeps the page it was sent to rather than show the
  // offline page at once.
  testing::FakeService service(testing::FakeService::always(testing::FakeService::answer(404, "text/plain", "")));
  ScriptedApp app(home.path(), {"--hidden"}, {{"CORVESSA_SERVICE_URL", service.url()}});
  app.request({{"op", "tray-icon"}, {"scale", 1.0}, {"monitor", {1920, 1080}}});
  ASSERT_EQ(app.request({{"op", "tray-click"}, {"x", 1900}, {"y", 0}})["ok"], true);
  auto windows = app.request({{"op", "windows"}})["windows"];
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["label"], "tray");
  EXPECT_EQ(windows[0]["url"], "corvessa-app://localhost/index.html");
  EXPECT_EQ(windows[0]["frame"]["title"], "Corvessa tray");
  // Kept 8 px off the right edge: 1920 - 720 - 8.
  EXPECT_EQ(windows[0]["frame"]["position"], Json::parse("[1192,0]")) << windows[0]["frame"];
  app.request({{"op", "tray-click"}, {"x", 1900}, {"y", 0}});
  EXPECT_TRUE(window_labels(app).empty());
  // The recording page opens in the main window.
  app.request({{"op", "menu"}, {"tray", true}, {"id", "record-page"}});
  windows = app.request({{"op", "windows"}})["windows"];
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["url"], service.url() + "/dashboard/talk/video/record");
}

}  // namespace
}  // namespace pellakin::desktop

#include "desktop/src/app/app_events.hpp"
#include "desktop/src/tray/tray_actions.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

class WindowCountingShell : public testing::StubShell {
 public:
  bool has_window(const std::string& label) override { return open.contains(label); }
  Status create_window(const WindowSpec& spec) override {
    open.insert(spec.label);
    ++made;
    return {};
  }
  void destroy_window(const std::string& label) override { open.erase(label); }
  std::set<std::string> open;
  int made = 0;
};

// Writes down, in order, what a row asked of the shell.
class RecordingShell : public testing::StubShell {
 public:
  bool has_tray_icon() override { return true; }
  Status set_tray_menu(const std::vector<TrayMenuRow>&) override { return note("menu"); }
  Status create_window(const WindowSpec& spec) override { return note("window " + spec.label); }
  void show_window(const std::string& label) override { (void)note("show " + label); }
  void exit(int code) override { (void)note("exit " + std::to_string(code)); }
  Status open_external(const std::string& url) override { return note("open " + url); }
  Status note(std::string what) {
    calls.push_back(std::move(what));
    return {};
  }
  std::vector<std::string> calls;
};

TEST(TrayMenuRows, EveryRowRebuildsTheMenuFirstAndOtherIdsDoNothing) {
  // No engine supervisor and no app state: most rows then do nothing else, and still rebuild.
  for (const char* id : {"open", "quit", "reload", "capture", "record-page", "rec-pause", "autostart", "agents-help",
                         "agents-pause", "agents-keep-awake", "agents-dev-folder", "agents-dev-folder-stop",
                         "agents-computer-use", "agents-computer-access", "agents-full-access",
                         "agents-computer-use-stop", "agents-computer-use-screen",
                         "agents-computer-use-accessibility", "agents-deploy-command"}) {
    RecordingShell shell;
    tray_menu_handler(shell, id);
    ASSERT_FALSE(shell.calls.empty()) << id;
    EXPECT_EQ(shell.calls.front(), "menu") << id;
  }
  // The rows that act show it after the rebuild; launch at login rebuilds once more for its change.
  RecordingShell shell;
  tray_menu_handler(shell, "quit");
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"menu", "exit 0"}));
  shell.calls.clear();
  tray_menu_handler(shell, "autostart");
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"menu", "menu"}));
  for (const char* id : {"agents-status", "agents-dev-folder-name", "Open", ""}) {
    shell.calls.clear();
    tray_menu_handler(shell, id);
    EXPECT_TRUE(shell.calls.empty()) << id;
  }
}

TEST(TrayToggle, AClickRightAfterAFocusLossCloseOpensNothing) {
  WindowCountingShell shell;
  const int64_t saved = g_tray_closed_at.load();
  // Closed for losing focus "in the future" (the clock went back): counts as just now.
  g_tray_closed_at = monotonic_ms() + 60'000;
  toggle_tray_window(shell, IconRect{100, 0, 20, 20});
  EXPECT_EQ(shell.made, 0);
  // Long ago: the click opens it, and the next one closes it.
  g_tray_closed_at = monotonic_ms() - 60'000;
  toggle_tray_window(shell, IconRect{100, 0, 20, 20});
  EXPECT_EQ(shell.made, 1);
  EXPECT_TRUE(shell.open.contains("tray"));
  toggle_tray_window(shell, IconRect{100, 0, 20, 20});
  EXPECT_FALSE(shell.open.contains("tray"));
  EXPECT_EQ(shell.made, 1);
  g_tray_closed_at = saved;
}

}  // namespace
}  // namespace pellakin::desktop

namespace pellakin::desktop {
namespace {

TEST(DeployWindow, ChooseAsksForTheProgramInANativeDialog) {
  TempDir home;
  ScriptedApp app(home.path(), {"--hidden"}, kTrayService);
  auto pick = [&] {
    return app.request({{"op", "invoke"}, {"window", "deploy-command"}, {"url", "corvessa-app://localhost/deploy.html"},
                        {"command", "deploy_command_pick_program"}});
  };
  app.request({{"op", "dialogs"}, {"answers", {"/opt/tools/deploy", nullptr}}});
  EXPECT_EQ(pick()["value"], "/opt/tools/deploy");
  // Cancelled: null.
  EXPECT_EQ(pick()["value"], nullptr);
  EXPECT_EQ(app.request({{"op", "dialogs"}})["shown"],
            Json::parse(R"([{"kind":"file","title":"Choose the program that deploys","folder":"/"},)"
                        R"({"kind":"file","title":"Choose the program that deploys","folder":"/"}])"));
  // The tray page may not ask for it.
  EXPECT_EQ(app.request({{"op", "invoke"}, {"window", "tray"}, {"url", "corvessa-app://localhost/index.html"},
                         {"command", "deploy_command_pick_program"}})["ok"],
            false);
}

}  // namespace
}  // namespace pellakin::desktop
