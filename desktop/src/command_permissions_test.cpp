#include <gtest/gtest.h>

#include <map>

#include "desktop/src/command_permissions.hpp"
#include "desktop/src/command_table.hpp"
#include "desktop/src/platform/page_calls.hpp"

namespace pellakin::desktop {
namespace {

const std::vector<std::string> kWindows = {"main", "tray", "capture", "computer-indicator", "deploy-command"};
const std::string kLocal = "corvessa-app://localhost/index.html";
const std::string kVideos = "https://app.corvessa.com/dashboard/talk/videos";

std::map<std::size_t, int> grant_counts(const CommandAccessTable& t) {
  std::map<std::size_t, int> counts;
  for (const auto& [name, grants] : t.allowed) ++counts[grants.size()];
  return counts;
}

TEST(CommandAccess, TableHoldsTheGrantsOfTheFiveWindows) {
  auto table = build_command_access(false);
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->allowed.size(), 182u);
  EXPECT_TRUE(table->denied.empty());
  EXPECT_EQ(grant_counts(*table), (std::map<std::size_t, int>{{1, 83}, {2, 97}, {4, 2}}));
  int builtin = 0;
  for (const auto& [name, grants] : table->allowed) builtin += name.starts_with("plugin:");
  EXPECT_EQ(builtin, 92);

  // The development table adds exactly the two loopback patterns to each of main's grants.
  auto dev = build_command_access(true);
  ASSERT_TRUE(dev);
  EXPECT_EQ(grant_counts(*dev), (std::map<std::size_t, int>{{1, 56}, {2, 97}, {3, 27}, {4, 2}}));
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
      {"video_status", "main", kVideos, true},
      {"video_status", "main", kVideos + "?x=1#top", true},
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
      {"video_status", "tray", kVideos, false},
      {"video_status", "tray", kLocal, false},
      {"plugin:event|listen", "main", kVideos, false},
      {"open_main", "tray", kLocal, true},
      {"open_main", "capture", kLocal, false},
      {"open_main", "tray", "corvessa-app://localhost:8080/index.html", false},
      {"open_main", "tray", "https://localhost/index.html", false},
      {"capture", "tray", kLocal, true},
      {"capture", "capture", kLocal, true},
      {"close_capture", "tray", kLocal, false},
      {"parse_capture", "tray", kLocal, false},
      {"time_status", "capture", kLocal, false},
      {"computer_stop_now", "computer-indicator", kLocal, true},
      {"plugin:event|listen", "computer-indicator", kLocal, true},
      {"plugin:event|emit", "computer-indicator", kLocal, false},
      {"plugin:event|emit", "deploy-command", kLocal, false},
      {"plugin:event|emit_to", "tray", kLocal, true},
      {"deploy_command_save", "deploy-command", kLocal, true},
      {"app_info", "other", kLocal, false},
      {"no_such_command", "tray", kLocal, false},
  };
  for (const auto& c : cases) EXPECT_EQ(admits(table, c.command, c.window, c.url), c.admitted) << c.command << " " << c.window << " " << c.url;
  EXPECT_TRUE(admits(dev, "video_status", "main", "http://localhost:5173/dashboard/talk/videos"));
  EXPECT_TRUE(admits(dev, "video_status", "main", "http://127.0.0.1:9/dashboard/talk/video/1"));
  EXPECT_FALSE(admits(dev, "video_status", "tray", "http://127.0.0.1:9/dashboard/talk/video/1"));

  // Two commands no window may call, from anywhere.
  for (const char* command : {"video_delete_project_files", "voice_profile_delete"})
    for (const auto& w : kWindows)
      for (const auto& url : {kLocal, kVideos}) {
        EXPECT_FALSE(admits(table, command, w, url)) << command << " " << w;
        EXPECT_FALSE(admits(dev, command, w, url)) << command << " " << w;
      }
  EXPECT_EQ(acl_refusal("open_main"), "Command open_main not allowed by ACL");
}

TEST(CommandAccess, EveryOwnCommandHasItsTwoPermissions) {
  int allowed = 0;
  for (const auto& spec : command_table()) {
    std::string id(spec.name);
    std::replace(id.begin(), id.end(), '_', '-');
    EXPECT_EQ(permission_commands("allow-" + id), std::vector<std::string>{std::string(spec.name)});
    ++allowed;
  }
  EXPECT_EQ(allowed, 92);
  EXPECT_EQ(permission_commands("core:default").size(), 92u);
  EXPECT_EQ(permission_commands("core:event:default").size(), 4u);
  EXPECT_TRUE(permission_commands("allow-nothing").empty());
}

TEST(CommandAccess, OnlyPagesThatMayListenHearEvents) {
  auto table = *build_command_access(false);
  ShellIdentity config;
  config.access = &table;
  EXPECT_TRUE(page_hears_events(config, "tray", kLocal));
  EXPECT_TRUE(page_hears_events(config, "computer-indicator", kLocal));
  EXPECT_FALSE(page_hears_events(config, "main", kVideos));
  EXPECT_FALSE(page_hears_events(config, "tray", kVideos));
}

}  // namespace
}  // namespace pellakin::desktop
