#include "desktop/src/time/timemath.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "desktop/src/time/day_start_step.hpp"

namespace pellakin::desktop::time {
namespace {

ZoneSetting new_york() {
  auto zone = named_zone("America/New_York");
  EXPECT_TRUE(zone);
  return zone.value_or(ZoneSetting{});
}

TEST(LocalDays, NewYorkDaysAcrossDaylightSavingChanges) {
  const ZoneSetting ny = new_york();
  const struct {
    uint32_t day;
    int64_t start;
    int64_t length;
  } cases[] = {
      {20240309, 1709974800000, 82'800'000},  // the clock goes forward that night
      {20240310, 1710057600000, 86'400'000},
      {20241102, 1730534400000, 90'000'000},  // the clock goes back that night
      {20241103, 1730624400000, 86'400'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(day_start_ms(c.day, ny), c.start) << c.day;
    EXPECT_EQ(day_start_ms(add_days_ymd(c.day, 1), ny) - c.start, c.length) << c.day;
    // 03:59:59.999 local still belongs to the evening before; 04:00 starts the day.
    EXPECT_EQ(local_day_from_ms(c.start, zone_offset_minutes(ny, c.start)), c.day);
    EXPECT_EQ(local_day_from_ms(c.start - 1, zone_offset_minutes(ny, c.start - 1)), add_days_ymd(c.day, -1));
  }
}

TEST(LocalDays, FixedOffsetsAndDaysBefore1970) {
  const ZoneSetting plus2 = ZoneSetting::fixed(120);
  const int64_t new_year_utc = 1704067200000;  // 2024-01-01T00:00Z
  EXPECT_EQ(local_day_from_ms(new_year_utc + 119 * 60'000, 120), 20231231u);
  EXPECT_EQ(local_day_from_ms(new_year_utc + 120 * 60'000, 120), 20240101u);
  EXPECT_EQ(day_start_ms(20240101, plus2), new_year_utc + 2 * 3'600'000);
  EXPECT_EQ(zone_offset_minutes(plus2, 0), 120);
  // Floor division: 1969-12-31T04:00Z starts the local day of 31 December 1969.
  EXPECT_EQ(local_day_from_ms(-72'000'000, 0), 19691231u);
  EXPECT_EQ(local_day_from_ms(-72'000'001, 0), 19691230u);
  EXPECT_EQ(day_start_ms(19691231, ZoneSetting::fixed(0)), -72'000'000);
}

TEST(LocalDays, InvalidDayNumbersStartOnNewYear1970) {
  for (uint32_t day : {20241301u, 20240100u, 20240230u, 20230229u, 0u}) {
    EXPECT_EQ(day_start_ms(day, ZoneSetting::fixed(0)), 14'400'000) << day;
  }
  EXPECT_EQ(day_start_ms(20240229, ZoneSetting::fixed(0)), 1709179200000);
}

TEST(LocalDays, AddingDaysNormalisesTheDate) {
  const struct {
    uint32_t day;
    int64_t n;
    uint32_t expected;
  } cases[] = {
      {20240229, 1, 20240301},  {20240301, -1, 20240229}, {20241231, 1, 20250101}, {20241301, 0, 20250101},
      {20240230, 0, 20240301},  {20240001, 0, 20231201},  {20230101, 365, 20240101}, {19700101, -1, 19691231},
      {20240315, -400, 20230209},
  };
  for (const auto& c : cases) EXPECT_EQ(add_days_ymd(c.day, c.n), c.expected) << c.day << " " << c.n;
}

TEST(LocalDays, CivilConversionsAreInverses) {
  for (int64_t d = -800'000; d <= 800'000; d += 97) {
    const CivilDate c = civil_from_days(d);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d) << c.year << "-" << c.month << "-" << c.day;
  }
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(civil_from_days(-1), (CivilDate{1969, 12, 31}));
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
}

TEST(LocalDays, TheDayStartStepOnEachAnswerOfTheZone) {
  using std::chrono::hours;
  const int64_t local = 1'710'043'200;  // 2024-03-10 04:00 read as seconds
  auto info = [](int first_h, int second_h, decltype(date::local_info::unique) result) {
    date::local_info i{};
    i.result = result;
    i.first.offset = hours(first_h);
    i.second.offset = hours(second_h);
    return i;
  };
  const struct {
    const char* name;
    date::local_info info;
    int64_t expected;
  } cases[] = {
      {"one period", info(-4, 0, date::local_info::unique), (local + 4 * 3600) * 1000},
      // 04:00 twice: the earlier instant, with the offset before the change.
      {"twice", info(-4, -5, date::local_info::ambiguous), (local + 4 * 3600) * 1000},
      // 04:00 skipped: the offset of a day before.
      {"skipped", info(-5, -4, date::local_info::nonexistent), (local + 5 * 3600) * 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(day_start_from_local_info(local, c.info, hours(-5)), c.expected) << c.name;
  }
}

TEST(LocalDays, ZoneOffsetsAtInstants) {
  const ZoneSetting ny = new_york();
  EXPECT_EQ(zone_offset_minutes(ny, 1719835200000), -240);  // July 2024
  EXPECT_EQ(zone_offset_minutes(ny, 1704110400000), -300);  // January 2024
  EXPECT_EQ(zone_offset_minutes(*named_zone("Asia/Kathmandu"), 1704110400000), 345);
  EXPECT_EQ(zone_offset_minutes(ny, INT64_MAX), 0);  // beyond the calendar
  EXPECT_EQ(zone_offset_minutes(ny, INT64_MIN), 0);
  EXPECT_FALSE(named_zone("Nowhere/Atlantis"));
  EXPECT_FALSE(named_zone(""));
  auto link = named_zone("US/Eastern");
  ASSERT_TRUE(link);
  EXPECT_EQ(zone_offset_minutes(*link, 1719835200000), -240);
}

// "Until tomorrow": the next 04:00, or a named zone's change of offset before it.
TEST(LocalDays, TheNextDayStartIsTheNext0400OrTheOffsetChangeBeforeIt) {
  const ZoneSetting ny = new_york();
  const int64_t h = 3'600'000;
  const int64_t july1 = days_from_civil(2024, 7, 1) * 86'400'000;
  const struct {
    const char* what;
    int64_t at;
    ZoneSetting zone;
    int64_t want;
  } cases[] = {
      {"02:00 UTC: the same morning", july1 + 2 * h, ZoneSetting::fixed(0), july1 + 4 * h},
      {"10:00 UTC: the next morning", july1 + 10 * h, ZoneSetting::fixed(0), july1 + 28 * h},
      {"10:00 at UTC+5: 04:00 there", july1 + 5 * h, ZoneSetting::fixed(300), july1 + 23 * h},
      {"a summer day in New York", july1 + 14 * h, ny, july1 + 32 * h},
      // 22:00 on 9 March 2024; the clock goes forward at 07:00 UTC, before 04:00 (08:00 UTC).
      {"the clock goes forward that night: the change", 1710039600000, ny, 1710054000000},
      // 22:00 on 2 November 2024; the clock goes back at 06:00 UTC, before 04:00 (09:00 UTC).
      {"the clock goes back that night: the change", 1730599200000, ny, 1730613600000},
      {"after the change: 04:00 of the next day", 1730628000000, ny, day_start_ms(20241104, ny)},
  };
  for (const auto& c : cases) EXPECT_EQ(next_day_boundary_ms(c.at, c.zone), c.want) << c.what;
}

}  // namespace
}  // namespace pellakin::desktop::time
