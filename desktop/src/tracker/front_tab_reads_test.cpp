#include "desktop/src/tracker/front_tab_reads.hpp"

#include <gtest/gtest.h>

namespace pellakin::desktop::tracker {
namespace {

// Only the two automation calls answer; each gives what the test put in and notes what it got.
class AutomationOnlyPlatform final : public TrackerPlatform {
 public:
  bool has_idle_source() override { return false; }
  std::optional<double> idle_seconds() override { return std::nullopt; }
  bool accessibility_trusted() override { return false; }
  std::optional<FrontApp> front_app() override { return std::nullopt; }
  std::optional<AxValue> ax_copy_attribute(const AxElement&, std::string_view) override { return attribute; }
  std::optional<int32_t> automation_permission_status(const std::string&, bool ask) override {
    asked_with_prompt = ask;
    return status;
  }
  GetDataReply send_get_data(const std::string&, const ObjectSpecifier& specifier) override {
    ++sends;
    sent = specifier;
    return reply;
  }
  bool app_installed(const std::string&) override { return false; }
  bool app_running(const std::string&) override { return false; }
  void launch_app_hidden(const std::string&) override {}
  std::string app_category(const FrontApp&) override { return {}; }
  void begin_activity() override {}
  void end_activity() override {}

  std::optional<AxValue> attribute;
  std::optional<int32_t> status;
  bool asked_with_prompt = false;
  GetDataReply reply;
  ObjectSpecifier sent;
  int sends = 0;
};

TEST(AutomationGrant, StatusesMapToTheFiveGrants) {
  const std::vector<std::pair<std::optional<int32_t>, std::string_view>> cases = {
      {0, "granted"}, {-1744, "not_asked"}, {-1743, "denied"}, {-600, "not_running"},
      {-1728, "unknown"}, {1, "unknown"}, {std::nullopt, "unknown"}};
  AutomationOnlyPlatform platform;
  for (const auto& [status, text] : cases) {
    platform.status = status;
    EXPECT_EQ(automation_grant_text(automation_grant(platform, "com.apple.Safari", true)), text)
        << status.value_or(999);
    EXPECT_TRUE(platform.asked_with_prompt);
  }
}

TEST(AutomationGrant, SpecifiersNameWindowOneAndItsPropertiesInOrder) {
  EXPECT_EQ(four_char_code("cwin"), 0x6377696eu);
  EXPECT_EQ(four_char_text(0x55524c20u), "URL ");
  EXPECT_EQ(four_char_code("URL"), std::nullopt);
  EXPECT_EQ(four_char_code("ab\x01z"), std::nullopt);

  auto url = property_specifier("URL ", property_specifier("acTa", front_window_specifier()));
  ASSERT_TRUE(url);
  ASSERT_EQ(url->steps.size(), 3u);
  EXPECT_EQ(four_char_text(url->steps[0].want) + four_char_text(url->steps[0].form), "cwinindx");
  EXPECT_EQ(url->steps[0].index, 1);
  EXPECT_EQ(four_char_text(url->steps[1].want) + four_char_text(url->steps[1].property), "propacTa");
  EXPECT_EQ(four_char_text(url->steps[2].form) + four_char_text(url->steps[2].property), "propURL ");
  // A bad code anywhere loses the whole specifier, and nothing is sent for it.
  AutomationOnlyPlatform platform;
  EXPECT_EQ(property_specifier("pURL", property_specifier("cTabs", front_window_specifier())), std::nullopt);
  EXPECT_EQ(apple_event_get_text(platform, "com.apple.Safari", property_specifier("pURL", std::nullopt)), std::nullopt);
  EXPECT_EQ(platform.sends, 0);
}

TEST(AutomationGrant, OnlyOneToEightKilobytesOfUtf8TextIsAnAnswer) {
  struct Case {
    GetDataReply reply;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{0, std::nullopt, "https://a.example/x"}, "https://a.example/x"},
      {{0, std::nullopt, " spaced "}, " spaced "},
      {{0, std::nullopt, std::string(8192, 'a')}, std::string(8192, 'a')},
      {{0, std::nullopt, std::string(8193, 'a')}, std::nullopt},
      {{0, std::nullopt, ""}, std::nullopt},
      {{0, std::nullopt, "a\xc3"}, std::nullopt},
      {{0, -1728, "https://a.example/x"}, std::nullopt},
      {{-1712, std::nullopt, "https://a.example/x"}, std::nullopt},
      {{0, std::nullopt, std::nullopt}, std::nullopt},
  };
  AutomationOnlyPlatform platform;
  for (const auto& c : cases) {
    platform.reply = c.reply;
    EXPECT_EQ(apple_event_get_text(platform, "com.google.Chrome", property_specifier("mode", front_window_specifier())),
              c.expected)
        << c.reply.direct_text.value_or("(none)").substr(0, 20);
  }
  EXPECT_EQ(platform.sends, static_cast<int>(cases.size()));
  EXPECT_EQ(platform.sent.steps.size(), 2u);
}

TEST(AutomationGrant, OnlyATextAttributeIsAString) {
  AutomationOnlyPlatform platform;
  const AxElement window{7, 42};
  const std::vector<std::pair<std::optional<AxValue>, std::optional<std::string>>> cases = {
      {AxValue(std::string("Invoice")), "Invoice"},
      {AxValue(int64_t{3}), std::nullopt},
      {AxValue(AxElement{7, 43}), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    platform.attribute = value;
    EXPECT_EQ(ax_string_attribute(platform, window, "AXTitle"), expected);
  }
  // The focused window must be an element: a text there reads no window at all.
  platform.attribute = AxValue(std::string("not a window"));
  EXPECT_FALSE(focused_window_texts(platform, FrontApp{"com.example.Editor", {}, {}, 7}).title);
}

TEST(AutomationGrant, ForgettingMakesOnlyUngrantedProbesDue) {
  GrantCache cache = {{"a", {AutomationGrant::granted, 5}},  {"b", {AutomationGrant::not_asked, 6}},
                      {"c", {AutomationGrant::denied, 7}},   {"d", {AutomationGrant::not_running, 8}},
                      {"e", {AutomationGrant::unknown, 9}},  {"f", {AutomationGrant::granted, 10}}};
  forget_unsettled_grants(cache);
  ASSERT_EQ(cache.size(), 6u);
  for (const auto& [id, probe] : cache) EXPECT_EQ(probe.due, probe.grant != AutomationGrant::granted) << id;
  EXPECT_EQ(cache.at("a").probed_mono_ms, 5u);
  EXPECT_EQ(cache.at("f").probed_mono_ms, 10u);
  GrantCache empty;
  forget_unsettled_grants(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace pellakin::desktop::tracker
