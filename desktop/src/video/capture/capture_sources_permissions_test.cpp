// The capture permissions' table, states and reset plan, and the list of capture sources made
// from the capture layer's content.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "desktop/src/video/capture/permissions.hpp"
#include "desktop/src/video/capture/sck.hpp"

namespace pellakin::desktop::video::capture {
namespace {

TEST(CapturePermissions, LiveAndStoreReadingsCombine) {
  using P = PermissionState;
  // Rows: granted, denied, notAsked, unknown; columns: store 0, 1, 2, any other.
  const P live[] = {P::granted, P::denied, P::not_asked, P::unknown};
  const std::optional<int> store[] = {0, 1, 2, 7};
  const char* expected[4][4] = {{"granted", "relaunchNeeded", "granted", "granted"},
                                {"relaunchNeeded", "denied", "denied", "denied"},
                                {"relaunchNeeded", "notAsked", "notAsked", "notAsked"},
                                {"granted", "denied", "notAsked", "unknown"}};
  for (int l = 0; l < 4; ++l) {
    for (int s = 0; s < 4; ++s)
      EXPECT_EQ(permission_state_text(combine_permission_readings(live[l], store[s])), expected[l][s]) << l << "," << s;
    // No store: the live reading stands.
    EXPECT_EQ(combine_permission_readings(live[l], std::nullopt), live[l]);
  }
  EXPECT_EQ(combine_permission_readings(P::granted, -1), P::granted);
}

TEST(CapturePermissions, ResetsAreCheckedBeforeAnyRuns) {
  std::vector<std::string> keys;
  for (const auto& row : capture_permission_table()) keys.emplace_back(row.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"screen", "accessibility", "input", "microphone", "camera"}));

  auto plan = plan_permission_resets({"camera", "microphone", "camera"}, "app.corvessa.desktop");
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0].arguments, (std::vector<std::string>{"reset", "Camera", "app.corvessa.desktop"}));
  EXPECT_EQ((*plan)[1].service, "Microphone");
  EXPECT_EQ((*plan)[2].service, "Camera");

  // The second key is outside the table: nothing is planned, the message names it.
  EXPECT_EQ(plan_permission_resets({"screen", "bogus"}, "app.corvessa.desktop").error(), "Unknown permission: bogus");
  EXPECT_EQ(plan_permission_resets({"Screen"}, "app.corvessa.desktop").error(), "Unknown permission: Screen");
  // A bundle identifier that fails its check refuses every key.
  for (const char* bad : {"", "nodot", ".app.x", "-app.x", "app.x y", "app.x;rm", "app.\xc3\xa9t\xc3\xa9"})
    EXPECT_EQ(plan_permission_resets({"camera"}, bad).error(), "Unknown permission: camera") << bad;
  EXPECT_TRUE(valid_bundle_identifier(std::string(150, 'a') + ".desk"));
  EXPECT_FALSE(valid_bundle_identifier(std::string(152, 'a') + ".desk"));

  EXPECT_EQ(permission_reset_failure("Microphone", "  boom \n"), "Could not reset Microphone: boom");
  EXPECT_EQ(permission_reset_failure("Camera", std::string(400, 'x')), "Could not reset Camera: " + std::string(300, 'x'));
}

ContentWindow window_of(uint32_t id, double w, double h, pid_t pid, const char* title = "t") {
  ContentWindow out;
  out.id = id;
  out.width = w;
  out.height = h;
  out.on_screen = true;
  if (title) out.title = title;
  out.owner = ContentApplication{pid, "App" + std::to_string(id)};
  return out;
}

TEST(CaptureSources, DisplaysAndTheWindowsWorthRecording) {
  constexpr pid_t kSelf = 4242;
  ShareableContent content;
  content.displays = {{77, 1280, 800}, {78, 1920, 1080}};
  content.main_display = 78;
  content.windows.push_back(window_of(1, 100, 100, 10));
  content.windows.push_back(window_of(2, 99.9, 400, 10));  // too narrow
  content.windows.push_back(window_of(3, 640.5, 480.4, 11, nullptr));
  content.windows.push_back(window_of(4, 800, 600, kSelf));  // our own
  auto hidden = window_of(5, 800, 600, 12);
  hidden.on_screen = false;
  content.windows.push_back(hidden);
  auto panel = window_of(6, 800, 600, 12);
  panel.layer = 1;
  content.windows.push_back(panel);
  auto orphan = window_of(7, 800, 600, 12);
  orphan.owner.reset();
  content.windows.push_back(orphan);
  content.windows.push_back(window_of(8, std::numeric_limits<double>::quiet_NaN(), 300, 12));
  content.windows.push_back(window_of(9, 300.5, 200, 12));

  const auto sources = list_capture_sources(content, kSelf);
  EXPECT_EQ(json::write(sources),
            R"({"displays":[{"id":77,"width":1280,"height":800,"main":false},{"id":78,"width":1920,"height":1080,"main":true}],)"
            R"("windows":[{"id":1,"app":"App1","title":"t","w":100.0,"h":100.0},)"
            R"({"id":3,"app":"App3","title":"","w":641.0,"h":480.0},)"
            R"({"id":9,"app":"App9","title":"t","w":301.0,"h":200.0}]})");

  // Nothing but displays: an empty window list.
  content.windows.clear();
  EXPECT_EQ(json::write(list_capture_sources(content, kSelf)["windows"]), "[]");
}

}  // namespace
}  // namespace pellakin::desktop::video::capture
