#pragma once
// Timestamps of outside logs ("2025-01-02T03:04:05.678Z", "...+02:00") as UTC milliseconds, UTC
// milliseconds as such a stamp, and the proleptic Gregorian day arithmetic under both.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::text {

// YYYY-MM-DDTHH:MM:SS, an optional fraction (first three digits kept), then "Z" or a +HH:MM /
// -HH:MM offset; values are not range-checked and other trailing text reads as UTC.
std::optional<int64_t> parse_timestamp_ms(std::string_view text);

// An RFC 3339 date-time, all of it: "T", "t" or a space between date and time, an optional
// fraction (whole milliseconds kept), "Z"/"z" or +HH:MM / -HH:MM; fields range-checked, a
// leap second (60) read as the second after 59. Milliseconds of the UTC instant.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d);

struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
};
// The date of a day number, day 0 being 1970-01-01.
CivilDate civil_from_days(int64_t day);

// "YYYY-MM-DDTHH:MM:SSZ" (the year padded to at least 4 digits, signed when negative);
// milliseconds are floored, so -1 gives 1969-12-31T23:59:59Z.
std::string format_utc_time_ms(int64_t ms);

}  // namespace pellakin::text
