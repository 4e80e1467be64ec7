#include "desktop/src/commands/time_day_replies.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellakin::desktop {
namespace {

Json doc_of(const char* days) { return json::parse(std::string(R"({"days":)") + days + "}").value(); }

TEST(DayReplies, TodayKeepsPositiveRowsWithLabelsAndReadsOnlyIntegers) {
  const struct {
    const char* days;
    const char* reply;
  } cases[] = {
      {"[]",
       R"({"date":"","tracked_min":0,"work_min":0,"focus_min":0,"distraction_min":0,"categories":[],"projects":[],"has_db":false})"},
      {R"([{"date":"2026-03-02","tracked_min":40,"work_min":12,"focus_min":"7","distraction_min":18446744073709551615,
            "by_category":[{"category":"communication","minutes":20},{"category":"work","minutes":12},
                           {"category":"social","minutes":0},{"category":"sleep","minutes":3},{"minutes":5},
                           {"category":"meetings","minutes":2.5}],
            "by_project":[{"key":"dir:a","project":"A","minutes":12},{"key":"dir:b","project":"B","minutes":0},
                          {"key":"dir:c","minutes":4}]}])",
       R"({"date":"2026-03-02","tracked_min":40,"work_min":12,"focus_min":0,"distraction_min":0,)"
       R"("categories":[{"category":"communication","title":"Messages & email","minutes":20},)"
       R"({"category":"work","title":"Work","minutes":12},{"category":"sleep","title":"sleep","minutes":3}],)"
       R"("projects":[{"name":"A","minutes":12}],"has_db":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(json::write(today_from_days(doc_of(c.days))), c.reply);
  }
  for (auto [name, label] : {std::pair{"work", "Work"}, {"browsing", "Browsing"}, {"meetings", "Meetings"},
                             {"social", "Social media"}, {"entertainment", "Entertainment"}, {"other", "Other"},
                             {"Work", "Work"}}) {
    EXPECT_EQ(category_label(name), label);
  }
}

TEST(DayReplies, LocalProjectsSumAcrossDaysUnderTheFirstName) {
  const std::map<std::string, std::optional<std::string>> map = {
      {"dir:b", "5a1d0e4c-2b7f-4c1a-9e3d-6f8a0b2c4d6e"}, {"dir:a", std::nullopt}, {"dir:gone", "x"}};
  const auto doc = doc_of(R"([
      {"by_project":[{"key":"dir:b","project":"Bee","minutes":10},{"key":"dir:a","project":"Ay","minutes":7},
                     {"key":"dir:z","project":"Zed","minutes":12.5},{"key":"Dir:Q","project":"Q","minutes":7}]},
      {"by_project":[{"key":"dir:b","project":"Other name","minutes":-5},{"key":"dir:n","minutes":3},
                     {"key":"dir:zero","project":"0","minutes":0},{"project":"no key","minutes":9}]},
      "not a day", {"by_project":"not a list"}])");
  EXPECT_EQ(json::write(local_projects_from_days(doc, map)),
            R"([{"key":"Dir:Q","name":"Q","minutes":7,"mapped_to":null},)"
            R"({"key":"dir:a","name":"Ay","minutes":7,"mapped_to":null},)"
            R"({"key":"dir:b","name":"Bee","minutes":5,"mapped_to":"5a1d0e4c-2b7f-4c1a-9e3d-6f8a0b2c4d6e"},)"
            R"({"key":"dir:n","name":"dir:n","minutes":3,"mapped_to":null}])");
  EXPECT_EQ(json::write(local_projects_from_days(Json::array(), map)), "[]");
}

}  // namespace
}  // namespace pellakin::desktop
