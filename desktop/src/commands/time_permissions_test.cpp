#include "desktop/src/commands/time_permissions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/tracker/sampler/scripted_platform_test.hpp"

namespace pellakin::desktop {
namespace {

using tracker::ScriptedTrackerPlatform;

TEST(PermissionCommands, AskingLaunchesOnlyAClosedKnownBrowser) {
  const struct {
    std::string bundle;
    bool running;
    std::vector<std::string> log;
    AutomationGrant grant;
  } cases[] = {
      {"com.apple.Safari", true, {"com.apple.Safari ask"}, AutomationGrant::granted},
      {"com.brave.Browser", false, {"com.brave.Browser launch", "com.brave.Browser ask"}, AutomationGrant::granted},
      {"com.apple.safari", false, {}, AutomationGrant::unknown},
      {"org.mozilla.firefox", true, {}, AutomationGrant::unknown},
  };
  for (const auto& c : cases) {
    ScriptedTrackerPlatform platform;
    if (c.running) platform.running.insert(c.bundle);
    EXPECT_EQ(ask_browser_permission(platform, c.bundle), c.grant) << c.bundle;
    EXPECT_EQ(platform.automation_log, c.log) << c.bundle;
  }
}

TEST(PermissionCommands, ABrowserNotInstalledIsNeverAsked) {
  ScriptedTrackerPlatform platform;
  platform.trusted = false;
  platform.installed = {"com.apple.Safari"};
  platform.permission_status = -1743;
  tracker::TimeSettings settings;
  settings.browsers = {{"ai.perplexity.comet", true}, {"com.apple.Safari", false}};
  const auto reply = time_permissions_reply(platform, settings);
  EXPECT_EQ(reply["accessibility"], false);
  ASSERT_EQ(reply["browsers"].size(), 4u);
  EXPECT_EQ(json::write(reply["browsers"][2]),
            R"({"bundle":"ai.perplexity.comet","name":"Comet","installed":false,"enabled":true,"grant":"unknown"})");
  EXPECT_EQ(json::write(reply["browsers"][3]),
            R"({"bundle":"com.apple.Safari","name":"Safari","installed":true,"enabled":false,"grant":"denied"})");
  EXPECT_EQ(platform.automation_log, std::vector<std::string>{"com.apple.Safari permission"});
}

}  // namespace
}  // namespace pellakin::desktop
