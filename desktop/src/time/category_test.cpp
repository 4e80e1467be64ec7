#include "desktop/src/time/category.hpp"

#include <gtest/gtest.h>

namespace pellakin::desktop::time {
namespace {

using AC = ActivityClass;
using OptText = std::optional<std::string_view>;

TEST(ActivityClasses, TextFormsAreExact) {
  for (auto c : kActivityClasses) EXPECT_EQ(parse_activity_class(activity_class_text(c)), c);
  EXPECT_EQ(activity_class_text(AC::communication), "communication");
  for (auto bad : {"Work", " work", "work ", "", "social-networking"}) EXPECT_FALSE(parse_activity_class(bad)) << bad;
}

TEST(ActivityClasses, ClassificationOrder) {
  UserRules rules = parse_user_rules(R"({
    "sites": {"example.com": "work", "com": "social", "a.example.org": "Work", "example.org": "meetings",
              "acme.io": "social"},
    "apps": {"com.acme.App": "meetings", "com.apple.Terminal": "other", "com.acme.Bogus": "bogus"}
  })");
  const std::string_view safari = "com.apple.Safari";
  const struct {
    const char* name;
    std::string_view bundle;
    OptText host;
    OptText path;
    OptText category;
    AC expected;
  } cases[] = {
      {"user site rule on a sub-host", safari, "docs.example.com", {}, {}, AC::work},
      {"user site rule on the host itself", safari, "example.com", {}, {}, AC::work},
      {"never a bare top-level rule", safari, "shop.com", {}, {}, AC::browsing},
      {"invalid class text skipped for the parent's", safari, "a.example.org", {}, {}, AC::meetings},
      {"site rule beats app rule", "com.acme.App", "acme.io", {}, {}, AC::social},
      {"user app rule", "com.acme.App", {}, {}, {}, AC::meetings},
      {"user app rule beats the built-in table", "com.apple.Terminal", {}, {}, {}, AC::other},
      {"invalid app rule falls through", "com.acme.Bogus", {}, {}, "public.app-category.finance", AC::work},
      {"built-in app", "com.tinyspeck.slackmacgap", {}, {}, {}, AC::communication},
      {"a non-browser ignores the site", "com.microsoft.VSCode", "youtube.com", {}, {}, AC::work},
      {"browser without a site", safari, {}, {}, {}, AC::browsing},
      {"browser defers to a known site", safari, "github.com", {}, {}, AC::work},
      {"sites are looked up in lower case", safari, "Gist.GitHub.COM", {}, {}, AC::work},
      {"browser on an unknown site", safari, "unknown.example.net", {}, {}, AC::browsing},
      {"a sub-host's own entry wins", safari, "studio.youtube.com", {}, {}, AC::work},
      {"documentation projects are work", "com.google.Chrome", "pellakin.readthedocs.io", {}, {}, AC::work},
      {"short-video feed", safari, "instagram.com", "/reels", {}, AC::entertainment},
      {"the whole rest must be a marker", safari, "instagram.com", "/reels/abc", {}, AC::social},
      {"markers only on the main domain", safari, "www.instagram.com", "/reels", {}, AC::social},
      {"a lone slash is no page", safari, "facebook.com", "/", {}, AC::social},
      {"facebook videos", safari, "facebook.com", "/watch", {}, AC::entertainment},
      {"unknown browser goes by its category", "org.example.Browser", "youtube.com", {},
       "public.app-category.productivity", AC::work},
      {"Chromium, a known browser, goes by its site", "org.chromium.Chromium", "youtube.com", {},
       "public.app-category.productivity", AC::entertainment},
      {"social networking is communication", "com.acme.Chat", {}, {}, "public.app-category.social-networking",
       AC::communication},
      {"the work words come first", "com.acme.Tunes", {}, {}, "music-productivity", AC::work},
      {"categories are lower-cased", "com.acme.Game", {}, {}, "Public.App-Category.GAMES", AC::entertainment},
      {"other category", "com.acme.Weather", {}, {}, "public.app-category.weather", AC::other},
      {"unknown app without category", "com.acme.Tool", {}, {}, {}, AC::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activity_class_text(classify_activity(rules, c.bundle, c.host, c.path, c.category)),
              activity_class_text(c.expected))
        << c.name;
  }
}

TEST(ActivityClasses, SiteLabels) {
  const struct {
    std::string_view host;
    OptText path;
    std::string expected;
  } cases[] = {
      {"instagram.com", "/reels", "Instagram Reels"}, {"instagram.com", "/", "Instagram"},
      {"youtube.com", "/shorts", "YouTube Shorts"},   {"youtube.com", "/watch", "YouTube videos"},
      {"tiktok.com", "/video", "TikTok videos"},      {"facebook.com", "/reel", "Facebook Reels"},
      {"x.com", "/home", "X"},                        {"reddit.com", "/reels", "Reddit"},
      {"news.example.com", "/shorts", "news.example.com"}, {"twitch.tv", {}, "Twitch"},
  };
  for (const auto& c : cases) EXPECT_EQ(site_label(c.host, c.path), c.expected) << c.host;
}

TEST(UserRulesText, ReadsEveryKeyAndFallsBackToEmptyRules) {
  UserRules rules = parse_user_rules(R"({"apps": {"a": "work"}, "sites": {"s.com": "social"},
    "appProjects": {"a": "github:acme/widgets", "b": ""},
    "ranges": [{"startMs": 10, "endMs": 20, "category": "meetings"}, {"startMs": 30, "endMs": 40, "project": null}],
    "limits": {"apps": {"a": 30}, "sites": {}}, "later": true})");
  EXPECT_EQ(rules.apps.at("a"), "work");
  EXPECT_EQ(rules.sites.at("s.com"), "social");
  EXPECT_EQ(rules.app_projects.at("b"), "");
  ASSERT_EQ(rules.ranges.size(), 2u);
  EXPECT_EQ(rules.ranges[0].category, std::optional<std::string>("meetings"));
  EXPECT_EQ(rules.ranges[1].end_ms, 40);
  EXPECT_FALSE(rules.ranges[1].project);
  EXPECT_EQ(rules.limits.apps_json, R"({"a":30})");

  for (auto bad : {"not json", "[]", R"({"apps": {"a": 1}})", R"({"ranges": [{"startMs": 1}]})",
                   R"({"apps": {"a": "work", "a": "other"}})"}) {
    UserRules empty = parse_user_rules(bad);
    EXPECT_TRUE(empty.apps.empty() && empty.ranges.empty()) << bad;
  }
}

}  // namespace
}  // namespace pellakin::desktop::time
