#include "base/text/iso_timestamp.hpp"

#include <gtest/gtest.h>

namespace pellakin::text {
namespace {

TEST(Rfc3339, WholeDateTimesInEveryAllowedFormAndNothingElse) {
  const int64_t noon = days_from_civil(2024, 3, 9) * 86'400'000 + 12 * 3'600'000;
  const struct {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"2024-03-09T12:00:00Z", noon},
      {"2024-03-09t12:00:00z", noon},
      {"2024-03-09 12:00:00Z", noon},
      {"2024-03-09T12:00:00.5Z", noon + 500},
      {"2024-03-09T12:00:00.123456Z", noon + 123},
      {"2024-03-09T13:30:00+01:30", noon},
      {"2024-03-09T11:00:00-01:00", noon},
      {"2024-03-09T11:59:60Z", noon},  // a leap second reads as the next second
      {"2024-02-29T00:00:00Z", days_from_civil(2024, 2, 29) * 86'400'000},
      {"1969-12-31T23:59:59Z", -1'000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-03-09T24:00:00Z", std::nullopt},
      {"2024-03-09T12:00:61Z", std::nullopt},
      {"2024-03-09T12:00:00", std::nullopt},
      {"2024-03-09T12:00:00.Z", std::nullopt},
      {"2024-03-09T12:00:00+0100", std::nullopt},
      {"2024-03-09T12:00:00+24:00", std::nullopt},
      {"2024-03-09T12:00:00Zjunk", std::nullopt},
      {"2024-03-09X12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

TEST(FormatUtcTimeMs, Table) {
  struct Case {
    int64_t ms;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1001, "1969-12-31T23:59:58Z"},
      {-86'400'000, "1969-12-31T00:00:00Z"},
      {-2'208'988'800'000, "1900-01-01T00:00:00Z"},
      {-62'135'596'800'000, "0001-01-01T00:00:00Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {1'709'164'800'000, "2024-02-29T00:00:00Z"},
      {253'402'300'799'000, "9999-12-31T23:59:59Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_time_ms(c.ms), c.want) << c.ms;
}

// Day numbers and dates convert both ways across eras, leap days and the year 0.
TEST(CivilFromDays, InvertsDaysFromCivil) {
  for (int64_t day = -800'000; day <= 800'000; day += 97) {
    const CivilDate c = civil_from_days(day);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), day) << day;
  }
  const CivilDate leap = civil_from_days(days_from_civil(2024, 2, 29));
  EXPECT_EQ(leap.year, 2024);
  EXPECT_EQ(leap.month, 2);
  EXPECT_EQ(leap.day, 29);
}

}  // namespace
}  // namespace pellakin::text
