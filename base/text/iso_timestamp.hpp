#pragma once
// Timestamps of outside logs ("2025-01-02T03:04:05.678Z", "...+02:00") as UTC milliseconds.
#include <cstdint>
#include <optional>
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

}  // namespace pellakin::text
