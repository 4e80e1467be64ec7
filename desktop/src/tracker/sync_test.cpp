#include "desktop/src/tracker/sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::desktop::tracker {
namespace {

Json day_with(Json members) {
  Json day = Json{{"date", "2024-03-09"}};
  for (auto it = members.begin(); it != members.end(); ++it) day[it.key()] = *it;
  return day;
}

Json categories(std::initializer_list<std::pair<const char*, int64_t>> list) {
  Json out = Json::array();
  for (const auto& [name, m] : list) out.push_back(Json{{"category", name}, {"minutes", m}});
  return out;
}

TEST(DayPayload, TrackedTimeCategoriesAndNothingToReport) {
  struct Case {
    const char* name;
    Json day;
    std::optional<int64_t> tracked;  // none: no payload
  };
  const std::vector<Case> cases = {
      {"only a date", Json{{"date", "2024-03-09"}}, std::nullopt},
      {"no date", Json{{"tracked_min", 30}}, std::nullopt},
      {"ten minutes of categories", day_with({{"by_category", categories({{"work", 6}, {"other", 4}})}}), std::nullopt},
      {"eleven minutes of categories", day_with({{"by_category", categories({{"work", 7}, {"other", 4}})}}), 1},
      {"categories above tracked", day_with({{"tracked_min", 100}, {"by_category", categories({{"work", 150}})}}), 140},
      {"fraction and negative read as 0", day_with({{"tracked_min", 30.5}, {"work_min", -3}}), std::nullopt},
      {"beyond a day", day_with({{"tracked_min", 5000}}), 1440},
  };
  for (const auto& c : cases) {
    auto payload = day_payload_builder(c.day, 0, {}, {});
    ASSERT_EQ(payload.has_value(), c.tracked.has_value()) << c.name;
    if (payload) {
      EXPECT_EQ((*payload)["tracked_min"], *c.tracked) << c.name;
    }
  }

  auto payload = day_payload_builder(
      day_with({{"tracked_min", 60},
                {"work_min", 50},
                {"distraction_min", 40},
                {"focus_min", 55},
                {"by_category", categories({{"work", 30}, {"work", 40}, {"Work", 5}, {"unassigned", 5}, {"social", 2000}})}}),
      0, {}, {});
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["tracked_min"], 1440);  // 70 + 1440 categories lift it to the cap
  EXPECT_EQ((*payload)["by_category"], categories({{"social", 1440}, {"work", 70}}));
  EXPECT_EQ((*payload)["work_min"], 50);
  EXPECT_EQ((*payload)["distraction_min"], 40);
  EXPECT_EQ((*payload)["focus_min"], 55);
}

TEST(DayPayload, ProjectsFoldUnknownKeysAndCapTheList) {
  Json projects = Json::array({Json{{"key", "mapped"}, {"minutes", 5}}, Json{{"key", "unmapped"}, {"minutes", 6}},
                               Json{{"key", "unknown"}, {"minutes", 7}}, Json{{"minutes", 8}}});
  const ProjectMap map = {{"mapped", "p-1"}, {"unmapped", std::nullopt}};
  auto payload = day_payload_builder(day_with({{"tracked_min", 30}, {"by_project", projects}}), 0, map, {});
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["by_project"],
            Json::array({Json{{"minutes", 21}, {"project_id", nullptr}}, Json{{"minutes", 5}, {"project_id", "p-1"}}}));

  // 201 projects: the two last in rank order (fewest minutes, then the larger id) fold into null.
  Json many = Json::array();
  ProjectMap wide;
  for (int i = 0; i < 201; ++i) {
    const std::string key = "k" + std::to_string(1000 + i);
    wide[key] = "p" + std::to_string(1000 + i);
    many.push_back(Json{{"key", key}, {"minutes", i < 199 ? 2 : 1}});
  }
  payload = day_payload_builder(day_with({{"tracked_min", 30}, {"by_project", many}}), 0, wide, {});
  ASSERT_TRUE(payload);
  const auto& list = (*payload)["by_project"];
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0], (Json{{"minutes", 2}, {"project_id", nullptr}}));
  EXPECT_EQ(list[1]["project_id"], "p1000");
  many.erase(many.size() - 1);
  payload = day_payload_builder(day_with({{"tracked_min", 30}, {"by_project", many}}), 0, wide, {});
  EXPECT_EQ((*payload)["by_project"].size(), 200u);
  EXPECT_EQ((*payload)["by_project"][0]["project_id"], "p1000");
}

TEST(DayPayload, AgentsRoundSumAndBound) {
  DayRows rows;
  rows.agents = {{"claude", "p", 30'000, 0.1, 2},      {"claude", "p", 29'999, 0.025, 1},
                 {"Claude", std::nullopt, 1'200'000, -1, 1500}, {"gemini", std::nullopt, 0, 0.004, 0},
                 {"codex", std::nullopt, 0, 0.005, 0},   {"codex", "q", 60'000, 20000, 1}};
  auto payload = day_payload_builder(Json{{"date", "2024-03-09"}}, 900, {}, rows);
  ASSERT_TRUE(payload);  // agents alone make a day reportable
  EXPECT_EQ((*payload)["tracked_min"], 0);
  EXPECT_EQ((*payload)["tz_off_min"], 840);
  EXPECT_EQ(json::write((*payload)["by_agent"]),
            R"([{"agent":"other","cost_usd":0.0,"minutes":20,"project_id":null,"sessions":1000},)"
            R"({"agent":"claude","cost_usd":0.13,"minutes":1,"project_id":"p","sessions":3},)"
            R"({"agent":"codex","cost_usd":10000.0,"minutes":1,"project_id":"q","sessions":1},)"
            R"({"agent":"codex","cost_usd":0.01,"minutes":0,"project_id":null,"sessions":0}])");
  EXPECT_EQ(day_payload_builder(Json{{"date", "2024-03-09"}}, -900, {}, rows)->at("tz_off_min"), -840);

  std::vector<std::string> keys;
  for (auto it = payload->begin(); it != payload->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"by_agent", "by_app", "by_category", "by_project", "date",
                                            "distraction_min", "focus_min", "tracked_min", "tz_off_min", "work_min"}));
  EXPECT_EQ(json::write(*payload), json::write(*day_payload_builder(Json{{"date", "2024-03-09"}}, 900, {}, rows)));
  EXPECT_EQ(json::write(*payload), json::write_sorted(*payload));
}

TEST(DayPayload, AppsMergeCapAndFitTheTrackedTime) {
  DayRows rows;
  for (int i = 0; i < 150; ++i)
    rows.apps.push_back({"App " + std::to_string(1000 + i), i < 99 ? 10 : 1, time::ActivityClass::work});
  auto payload = day_payload_builder(day_with({{"tracked_min", 1440}}), 0, {}, rows);
  ASSERT_TRUE(payload);
  const auto& apps = (*payload)["by_app"];
  ASSERT_EQ(apps.size(), 100u);
  EXPECT_EQ(apps[0]["app"], "App 1000");
  EXPECT_EQ(apps[99], (Json{{"app", "Other apps"}, {"category", "other"}, {"minutes", 51}}));

  // A name's class is that of its largest row; 130 app minutes on 100 tracked: the excess of 20
  // removes Mail (4) and Chat (5) and takes the last 11 from Editor.
  rows.apps = {{"Editor", 60, time::ActivityClass::work},  {" Editor\u200b", 61, time::ActivityClass::social},
               {"Chat", 5, time::ActivityClass::communication}, {"Mail", 4, time::ActivityClass::communication},
               {"Zero", 0, time::ActivityClass::work}};
  payload = day_payload_builder(day_with({{"tracked_min", 100}}), 0, {}, rows);
  EXPECT_EQ((*payload)["by_app"], Json::array({Json{{"app", "Editor"}, {"category", "social"}, {"minutes", 110}}}));
  rows.apps.resize(4);
  rows.apps[1].minutes = 40;  // 100 + 5 + 4 = 109 on 100: nothing to trim
  payload = day_payload_builder(day_with({{"tracked_min", 100}}), 0, {}, rows);
  EXPECT_EQ((*payload)["by_app"].size(), 3u);
  EXPECT_EQ((*payload)["by_app"][0]["category"], "work");
  EXPECT_EQ((*payload)["by_app"][2], (Json{{"app", "Mail"}, {"category", "communication"}, {"minutes", 4}}));
}

TEST(DayPayload, AppLabelsAreCleanedAndCut) {
  const std::string letters79(79, 'a');
  const struct {
    std::string in, out;
  } cases[] = {
      {"\u200b\u200b", "Unknown"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {letters79 + "\U0001F600", letters79},
      {"  Safari\u202e\u00ad ", "Safari"},
      {"Line\u2028Break", "Line\u2028Break"},
      {"\tTerm\x01inal  ", "Terminal"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_app_label(c.in), c.out) << c.in;
}

TEST(DaySync, RequestKeyAndTimestamps) {
  auto payload = day_payload_builder(day_with({{"tracked_min", 30}}), 60, {}, {});
  ASSERT_TRUE(payload);
  const std::vector<Json> batch = {*payload};
  const auto key = batch_idempotency_key(batch);
  EXPECT_THAT(key, ::testing::MatchesRegex("td-[0-9a-f]{48}"));
  Json lean = *payload;
  lean.erase("by_app");
  lean.erase("by_agent");
  EXPECT_NE(batch_idempotency_key({lean}), key);
  EXPECT_EQ(json::write(days_request_body(batch)), "{\"days\":[" + json::write(*payload) + "]}");

  const int64_t noon = 19791LL * 86'400'000 + 12 * 3'600'000;  // 2024-03-09
  EXPECT_EQ(parse_rfc3339_ms("2024-03-09T12:00:00.000Z"), noon);
  EXPECT_EQ(parse_rfc3339_ms("2024-03-09T12:00:00.000+01:00"), noon - 3'600'000);
  EXPECT_EQ(parse_rfc3339_ms("2024-03-09T12:00:00.5-00:30"), noon + 500 + 1'800'000);
  EXPECT_EQ(parse_rfc3339_ms("2024-03-09T12:00:00.12345Z"), noon + 123);
  EXPECT_EQ(parse_rfc3339_ms("2024-03-09 12:00:00.000Z"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_ms("2024-03-09T12:00:0"), std::nullopt);
}

}  // namespace
}  // namespace pellakin::desktop::tracker
