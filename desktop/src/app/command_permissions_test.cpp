#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "desktop/src/app/command_permissions.hpp"
#include "desktop/src/commands/table.hpp"
#include "desktop/src/platform/page_calls.hpp"

namespace pellakin::desktop {
namespace {

const std::vector<std::string> kAllWindowLabels = {"main", "tray", "capture", "computer-indicator", "deploy-command"};
const std::string kLocalPageUrl = "corvessa-app://localhost/index.html";
const std::string kVideoPageUrl = "https://app.corvessa.com/dashboard/talk/videos";

// Which commands each window may call, in both builds, is the recorded surface
// (command_rows_test.cpp).
TEST(CommandAccess, TableHoldsTheGrantsOfTheFiveWindows) {
  auto table = build_command_access(false);
  ASSERT_TRUE(table) << table.error();
  EXPECT_TRUE(table->denied.empty());

  // The development table adds exactly the two loopback patterns to each of main's grants.
  auto dev = build_command_access(true);
  ASSERT_TRUE(dev);
  for (const auto& [name, grants] : dev->allowed) {
    const auto& plain = table->allowed.at(name);
    if (grants.size() == plain.size()) continue;
    ASSERT_EQ(grants.size(), 3u) << name;
    EXPECT_EQ(grants[0].origin.remote.host, plain[0].origin.remote.host);
    EXPECT_EQ(grants[1].origin.remote.host, "localhost");
    EXPECT_EQ(grants[2].origin.remote.host, "127.0.0.1");
    for (const auto& g : grants) EXPECT_EQ(g.window, "main");
  }
}

TEST(CommandAccess, WindowAndPageOriginDecideEachCall) {
  auto table = *build_command_access(false);
  auto dev = *build_command_access(true);
  struct Case {
    const char* command;
    const char* window;
    std::string url;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"video_status", "main", kVideoPageUrl, true},
      {"video_status", "main", kVideoPageUrl + "?x=1#top", true},
      {"video_status", "main", "https://app.corvessa.com/dashboard/talk/video", true},
      {"video_status", "main", "https://APP.corvessa.com/dashboard/talk/videos", true},
      {"video_status", "main", "https://app.corvessa.com:443/dashboard/talk/videos", true},
      {"video_status", "main", "https://app.corvessa.com/dashboard", false},
      {"video_status", "main", "http://app.corvessa.com/dashboard/talk/videos", false},
      {"video_status", "main", "https://app.corvessa.com:8443/dashboard/talk/videos", false},
      {"video_status", "main", "https://app.corvessa.com.evil.org/dashboard/talk/videos", false},
      {"video_status", "main", "https://evil.org/x?https://app.corvessa.com/dashboard/talk/videos", false},
      {"video_status", "main", "http://localhost:5173/dashboard/talk/videos", false},
      {"video_status", "main", "corvessa-app://localhost/loadfail.html", false},
      {"video_status", "tray", kVideoPageUrl, false},
      {"video_status", "tray", kLocalPageUrl, false},
      {"plugin:event|listen", "main", kVideoPageUrl, false},
      {"open_main", "tray", kLocalPageUrl, true},
      {"open_main", "capture", kLocalPageUrl, false},
      {"open_main", "tray", "corvessa-app://localhost:8080/index.html", false},
      {"open_main", "tray", "https://localhost/index.html", false},
      {"capture", "tray", kLocalPageUrl, true},
      {"capture", "capture", kLocalPageUrl, true},
      {"close_capture", "tray", kLocalPageUrl, false},
      {"parse_capture", "tray", kLocalPageUrl, false},
      {"time_status", "capture", kLocalPageUrl, false},
      {"computer_stop_now", "computer-indicator", kLocalPageUrl, true},
      {"plugin:event|listen", "computer-indicator", kLocalPageUrl, true},
      {"plugin:event|emit", "computer-indicator", kLocalPageUrl, false},
      {"plugin:event|emit", "deploy-command", kLocalPageUrl, false},
      {"plugin:event|emit_to", "tray", kLocalPageUrl, true},
      {"deploy_command_save", "deploy-command", kLocalPageUrl, true},
      {"app_info", "other", kLocalPageUrl, false},
      {"no_such_command", "tray", kLocalPageUrl, false},
  };
  for (const auto& c : cases) EXPECT_EQ(admits(table, c.command, c.window, c.url), c.admitted) << c.command << " " << c.window << " " << c.url;
  EXPECT_TRUE(admits(dev, "video_status", "main", "http://localhost:5173/dashboard/talk/videos"));
  EXPECT_TRUE(admits(dev, "video_status", "main", "http://127.0.0.1:9/dashboard/talk/video/1"));
  EXPECT_FALSE(admits(dev, "video_status", "tray", "http://127.0.0.1:9/dashboard/talk/video/1"));

  // Commands no window may call, from anywhere.
  for (const char* command : {"video_delete_project_files", "voice_profile_delete"})
    for (const auto& w : kAllWindowLabels)
      for (const auto& url : {kLocalPageUrl, kVideoPageUrl}) {
        EXPECT_FALSE(admits(table, command, w, url)) << command << " " << w;
        EXPECT_FALSE(admits(dev, command, w, url)) << command << " " << w;
      }
  EXPECT_EQ(acl_refusal("open_main"), "Command open_main not allowed by ACL");
}

TEST(CommandAccess, OnlyTheShellsBuiltInSetsArePermissions) {
  // What core:default holds shows in the recorded surface as the tray's built-in grants.
  auto events = permission_commands("core:event:default");
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                                              "plugin:event|unlisten"}));
  EXPECT_TRUE(permission_commands("allow-nothing").empty());
  // The application's own commands are granted by their rows, not by a permission identifier.
  EXPECT_TRUE(permission_commands("allow-app-info").empty());
}

TEST(CommandAccess, OnlyPagesThatMayListenHearEvents) {
  auto table = *build_command_access(false);
  ShellIdentity config;
  config.access = &table;
  EXPECT_TRUE(page_hears_events(config, "tray", kLocalPageUrl));
  EXPECT_TRUE(page_hears_events(config, "computer-indicator", kLocalPageUrl));
  EXPECT_FALSE(page_hears_events(config, "main", kVideoPageUrl));
  EXPECT_FALSE(page_hears_events(config, "tray", kVideoPageUrl));
}

}  // namespace
}  // namespace pellakin::desktop
