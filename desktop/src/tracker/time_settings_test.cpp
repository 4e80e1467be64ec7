#include <gtest/gtest.h>

#include "desktop/src/tracker/time_settings.hpp"

namespace pellakin::desktop::tracker {
namespace {

TEST(TimeSettingsFile, NormalisingDropsWhatBreaksTheRules) {
  TimeSettings s;
  s.browsers = {{"com.apple.Safari", true}, {"org.mozilla.firefox", true}, {"com.google.chrome", true}};
  s.project_map = {{"", std::nullopt},
                   {std::string(300, 'k'), std::nullopt},
                   {std::string(301, 'k'), std::nullopt},
                   {[] { std::string k; for (int i = 0; i < 101; ++i) k += "\u20ac"; return k; }(), std::nullopt},
                   {"dir:x", "not a uuid"},
                   {"dir:braced", "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
                   {"dir:upper", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                   {"dir:plain", "0f8fad5bd9cb469fa16570867728950e"}};
  const auto n = normalize_time_settings(s);
  EXPECT_EQ(n.browsers, (std::map<std::string, bool>{{"com.apple.Safari", true}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : n.project_map) keys.push_back(k.size() > 20 ? std::to_string(k.size()) : k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dir:braced", "dir:plain", "dir:upper", "300"}));
  EXPECT_EQ(n.project_map.at("dir:upper"), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  struct Clamp {
    uint32_t in, out;
  };
  for (auto [in, out] : {Clamp{0, 5}, Clamp{4, 5}, Clamp{5, 5}, Clamp{181, 180}, Clamp{100000, 180}}) {
    TimeSettings f;
    f.last_focus.planned_min = in;
    EXPECT_EQ(normalize_time_settings(f).last_focus.planned_min, out) << in;
  }
}

TEST(TimeSettingsFile, ReadingIsStrictAboutTypesAndDefaultsTheRest) {
  const char* refused[] = {R"({"enabled":"yes"})", R"({"last_focus":{"planned_min":-1}})",
                           R"({"last_focus":{"planned_min":1.5}})", R"({"paused_until_ms":1.5})",
                           R"({"browsers":{"com.apple.Safari":1}})", R"({"project_map":{"k":3}})"};
  for (const char* text : refused) {
    TimeSettings s;
    EXPECT_FALSE(read_time_settings(Json::parse(text), s)) << text;
  }
  TimeSettings s;
  ASSERT_TRUE(read_time_settings(Json::parse(R"({"enabled":true,"other":1,"last_focus":{}})"), s));
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.last_focus, LastFocus{});
  TimeSettings empty;
  ASSERT_TRUE(read_time_settings(Json::parse("{}"), empty));
  EXPECT_EQ(empty, TimeSettings{});
  // The file form round-trips and always carries every member.
  s.paused_until_ms = 1'700'000'000'000;
  s.project_map["dir:a"] = std::nullopt;
  TimeSettings back;
  ASSERT_TRUE(read_time_settings(Json::parse(time_settings_file_text(s)), back));
  EXPECT_EQ(back, s);
  EXPECT_EQ(time_settings_json(TimeSettings{}).size(), 8u);
  EXPECT_NE(time_settings_file_text(s).back(), '\n');
}

}  // namespace
}  // namespace pellakin::desktop::tracker
