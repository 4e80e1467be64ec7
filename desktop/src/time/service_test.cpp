#include "desktop/src/time/service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/time/day_db_fixture_test.hpp"

namespace pellakin::desktop::time {
namespace {

constexpr int64_t kHour = 3'600'000;

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

TEST(DayTotals, RangesAreCheckedWholeAndWalkTheCalendar) {
  DayDbFixture f;
  auto db = f.query();
  const auto utc = ZoneSetting::fixed(0);
  const struct {
    uint32_t from, to;
    std::string error;
    std::size_t days;
  } cases[] = {
      {20240101, 20240201, "at most 31 days", 0},
      {20240101, 20240131, "", 31},
      {20240102, 20240101, "from must be on or before to", 0},
      {20240101, 20240101, "", 1},
      {20250231, 20250303, "", 1},  // 31 February is 3 March
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    auto doc = days_report_json(db, c.from, c.to, utc, f.home);
    if (!c.error.empty()) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ((*doc)["days"].size(), c.days);
  }
  auto leap = days_report_json(db, 20240228, 20240301, utc, f.home);
  ASSERT_TRUE(leap);
  std::vector<std::string> dates;
  for (const auto& d : (*leap)["days"]) {
    dates.push_back(d["date"]);
    EXPECT_EQ(member_names(d), (std::vector<std::string>{"by_category", "by_project", "date", "distraction_min",
                                                         "focus_min", "focus_sessions", "tracked_min", "work_min"}));
  }
  EXPECT_EQ(dates, (std::vector<std::string>{"2024-02-28", "2024-02-29", "2024-03-01"}));
}

TEST(DayTotals, DaysAcrossClockChangesSplitAtTheirStart) {
  DayDbFixture f;
  const auto ny = named_zone("America/New_York");
  ASSERT_TRUE(ny);
  const struct {
    uint32_t day;
    int hours;
  } cases[] = {{20240309, 23}, {20241102, 25}};
  for (const auto& c : cases) {
    const int64_t start = day_start_ms(c.day, *ny);
    const int64_t next = day_start_ms(add_days_ymd(c.day, 1), *ny);
    ASSERT_EQ(next - start, c.hours * kHour);
    for (int h = 0; h < c.hours; ++h) f.event({start + h * kHour, start + (h + 1) * kHour, "com.apple.Terminal", "zsh"});
    f.event({next - 10 * 60'000, next + 20 * 60'000, "com.example.plain", "across"});  // across 04:00
  }
  auto db = f.query();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    auto doc = days_report_json(db, c.day, add_days_ymd(c.day, 1), *ny, f.home);
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ((*doc)["days"][0]["tracked_min"], c.hours * 60 + 10);
    EXPECT_EQ((*doc)["days"][0]["work_min"], c.hours * 60);
    EXPECT_EQ((*doc)["days"][1]["tracked_min"], 20);
    EXPECT_EQ((*doc)["days"][1]["work_min"], 0);  // no work entry at all
    EXPECT_EQ((*doc)["days"][1]["distraction_min"], 0);
  }
}

TEST(DayTotals, FocusEntriesAreReadOnlyWhenWhole) {
  DayDbFixture f;
  auto db = f.query();
  const std::string one = R"([{"distractions":2,"end":"2024-03-09T14:35:00.000Z","minutes":30,"start":"2024-03-09T14:05:00.000Z"}])";
  const struct {
    std::string stored;
    std::string sessions;
  } cases[] = {
      {"[[1709993100000,1709994900000,30,2],[1,2,3]]", one},
      {" [[1709993100000,1709994900000,30,2,9]] ", one},
      {"[[1,2,3,4.5]]", "[]"},
      {"[[1,2,\"x\",4]]", "[]"},
      {"[[1,2,3,4]] x", "[]"},
      {"not json", "[]"},
      {"[[1,2,3,18446744073709551615]]", "[]"},
      {"[[-1,0,0,0]]",
       R"([{"distractions":0,"end":"1970-01-01T00:00:00.000Z","minutes":0,"start":"1969-12-31T23:59:59.999Z"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    f.meta("focus:20240309", c.stored);
    auto doc = days_report_json(db, 20240309, 20240309, ZoneSetting::fixed(0), f.home);
    ASSERT_TRUE(doc) << doc.error().display();
    EXPECT_EQ(json::write_sorted((*doc)["days"][0]["focus_sessions"]), c.sessions);
  }
}

TEST(DayTotals, MinutesRoundHalfUpAndAMissingFileIsNoDays) {
  for (auto [ms, minutes] : {std::pair<int64_t, int64_t>{29'999, 0}, {30'000, 1}, {89'999, 1}, {90'000, 2}}) {
    EXPECT_EQ(rounded_minutes(ms), minutes) << ms;
  }
  pellakin::testing::TempDir dir;
  auto none = recent_days_json(dir / "time.db", ZoneSetting::fixed(0), 1'772'500'000'000, "/home/ada", 7);
  ASSERT_TRUE(none);
  EXPECT_EQ(json::write(*none), R"({"days":[]})");
  EXPECT_FALSE(std::filesystem::exists(dir / "time.db"));

  DayDbFixture f;
  const int64_t now = day_start_ms(20260305, ZoneSetting::fixed(60)) + 3 * kHour;
  auto week = recent_days_json(f.file(), ZoneSetting::fixed(60), now, f.home, 7);
  ASSERT_TRUE(week) << week.error();
  ASSERT_EQ((*week)["days"].size(), 7u);
  EXPECT_EQ((*week)["days"][0]["date"], "2026-02-27");
  EXPECT_EQ((*week)["days"][6]["date"], "2026-03-05");
}

}  // namespace
}  // namespace pellakin::desktop::time
