// The tray icon and its menu, driven through the scripted program.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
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
  EXPECT_NE(pellakin::testing::read_file(entry).find("Exec=corvessa-desktop --hidden\n"), std::string::npos);
  EXPECT_TRUE(autostart_checked());
  app.request({{"op", "menu"}, {"tray", true}, {"id", "autostart"}});
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(autostart_checked());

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
  ScriptedApp app(home.path(), {"--hidden"}, kTrayService);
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
}

}  // namespace
}  // namespace pellakin::desktop
