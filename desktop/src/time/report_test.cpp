#include "desktop/src/time/report.hpp"

#include <gtest/gtest.h>

namespace pellakin::desktop::time {
namespace {

constexpr int64_t kMin = 60'000;
constexpr int64_t kT0 = 1'709'978'400'000;  // 10:00 of some day
using AC = ActivityClass;

TimelineSample sample(int64_t start, int64_t end, AC c = AC::work, std::string bundle = "app.a",
                      std::optional<std::string> project = {}) {
  return {bundle, bundle, std::move(project), std::nullopt, start, end, c};
}

DayReport report_of(const std::vector<TimelineSample>& s) { return build_day_report(s, 0, INT64_MAX, ProjectIndex{}); }

TEST(DayReport, FocusBlocksCountWorkInsideRunsOfAtLeast25Minutes) {
  const struct {
    const char* what;
    std::vector<TimelineSample> samples;
    int64_t focus_ms;
  } cases[] = {
      {"25 minutes of work", {sample(kT0, kT0 + 25 * kMin)}, 25 * kMin},
      {"a millisecond short", {sample(kT0, kT0 + 25 * kMin - 1)}, 0},
      {"a 59,999 ms glance keeps the run",
       {sample(kT0, kT0 + 12 * kMin), sample(kT0 + 12 * kMin, kT0 + 13 * kMin - 1, AC::social),
        sample(kT0 + 13 * kMin, kT0 + 26 * kMin)},
       25 * kMin},
      {"a 60,000 ms break ends it",
       {sample(kT0, kT0 + 12 * kMin), sample(kT0 + 12 * kMin, kT0 + 13 * kMin, AC::social),
        sample(kT0 + 13 * kMin, kT0 + 26 * kMin)},
       0},
      {"a gap of 120,000 ms joins, gaps not counted",
       {sample(kT0, kT0 + 12 * kMin), sample(kT0 + 14 * kMin, kT0 + 27 * kMin)}, 25 * kMin},
      {"a gap of 120,001 ms splits",
       {sample(kT0, kT0 + 12 * kMin), sample(kT0 + 14 * kMin + 1, kT0 + 40 * kMin)}, 26 * kMin - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(report_of(c.samples).focus_ms, c.focus_ms);
  }
}

TEST(DayReport, LikeSamplesMergeIntoEventsWithinAMinute) {
  const struct {
    const char* what;
    std::vector<TimelineSample> samples;
    std::vector<std::pair<int64_t, int64_t>> events;
  } cases[] = {
      {"59,999 ms apart merge", {sample(0, kMin), sample(2 * kMin - 1, 3 * kMin)}, {{0, 3 * kMin}}},
      {"60,000 ms apart do not", {sample(0, kMin), sample(2 * kMin, 3 * kMin)}, {{0, kMin}, {2 * kMin, 3 * kMin}}},
      {"only the last event joins",
       {sample(0, kMin), sample(kMin, 2 * kMin, AC::work, "app.b"), sample(2 * kMin, 3 * kMin)},
       {{0, kMin}, {kMin, 2 * kMin}, {2 * kMin, 3 * kMin}}},
      {"another project starts a new event",
       {sample(0, kMin, AC::work, "app.a", "dir:x"), sample(kMin, 2 * kMin, AC::work, "app.a", "dir:y")},
       {{0, kMin}, {kMin, 2 * kMin}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = report_of(c.samples);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const auto& e : r.events) got.emplace_back(e.start_ms, e.end_ms);
    EXPECT_EQ(got, c.events);
  }
}

TEST(DayReport, TotalsAreClippedRankedAndTiedInFirstOccurrenceOrder) {
  ProjectIndex index;
  index.names.emplace("dir:b", "Bee");
  std::vector<TimelineSample> s = {
      sample(kT0 + 10 * kMin, kT0 + 12 * kMin, AC::social, "app.z", "dir:b"),
      sample(kT0 - 5 * kMin, kT0 + 2 * kMin, AC::other, "app.y", "dir:a"),  // 2 minutes inside
      sample(kT0 + 20 * kMin, kT0 + 22 * kMin, AC::work, "app.x", "dir:c"),
      sample(kT0 - 9 * kMin, kT0, AC::work, "app.w", "dir:d"),  // ends at the range start
      sample(kT0 + 30 * kMin, kT0 + 31 * kMin, AC::entertainment, "app.y"),
  };
  s[4].app = "app.z";  // same display name, another bundle
  const auto r = build_day_report(s, kT0, kT0 + 60 * kMin, index);
  EXPECT_EQ(r.tracked_ms, 7 * kMin);
  ASSERT_EQ(r.by_project.size(), 3u);
  EXPECT_EQ(r.by_project[0].key, "dir:a");  // equal 2 minutes: first seen in start order
  EXPECT_EQ(r.by_project[0].project, "a");
  EXPECT_EQ(r.by_project[1].key, "dir:b");
  EXPECT_EQ(r.by_project[1].project, "Bee");
  EXPECT_EQ(r.by_project[2].key, "dir:c");
  ASSERT_EQ(r.by_class.size(), 4u);
  EXPECT_EQ(r.by_class[0].activity, AC::work);  // ties in class order
  EXPECT_EQ(r.by_class[1].activity, AC::social);
  EXPECT_EQ(r.by_class[2].activity, AC::other);
  EXPECT_EQ(r.by_class[3].activity, AC::entertainment);
  ASSERT_EQ(r.by_app.size(), 3u);
  EXPECT_EQ(r.by_app[0].app, "app.z");
  EXPECT_EQ(r.by_app[0].ms, 3 * kMin);
  EXPECT_EQ(r.by_app[0].bundle_id, "app.y");  // its latest sample's
  EXPECT_EQ(r.by_app[0].activity, AC::entertainment);
  EXPECT_EQ(report_of({}).tracked_ms, 0);
}

}  // namespace
}  // namespace pellakin::desktop::time
