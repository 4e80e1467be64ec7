#pragma once
// Local days: a day YYYYMMDD runs from 04:00 local time to 04:00 of the next calendar day, so
// work after midnight counts for the evening before. Instants are UTC milliseconds since 1970.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellakin::desktop::time {

struct ZoneSetting {
  enum class Tag : uint16_t { named = 0, fixed = 1 };
  Tag tag = Tag::fixed;
  uint16_t index = 0;   // named: the zone's position in the time-zone database
  int32_t minutes = 0;  // fixed: minutes east of UTC

  static ZoneSetting fixed(int32_t minutes) { return {Tag::fixed, 0, minutes}; }
  bool operator==(const ZoneSetting&) const = default;
};

// The named zone of the system's time-zone database (links resolved), or none for an unknown name.
std::optional<ZoneSetting> named_zone(std::string_view name);

struct CivilDate {
  int32_t year = 1970;
  int32_t month = 1;
  int32_t day = 1;
  bool operator==(const CivilDate&) const = default;
};

// Days since 1970-01-01. Month and day carry over arithmetically (month 13 is next January).
int64_t days_from_civil(int32_t year, int32_t month, int32_t day);
CivilDate civil_from_days(int64_t days);
uint32_t day_number(const CivilDate& date);

// `n` days later (or earlier); an invalid date is normalised on the way (20240230 + 0 is 20240301).
uint32_t add_days_ymd(uint32_t day, int64_t n);

// The local day of an instant at a UTC offset in minutes.
uint32_t local_day_from_ms(int64_t instant_ms, int32_t offset_minutes);

// The UTC offset in force at an instant, daylight saving included; 0 outside the calendar range.
int32_t zone_offset_minutes(const ZoneSetting& zone, int64_t instant_ms);

// The local day of an instant in a zone, at the offset in force then.
uint32_t local_day_in_zone(const ZoneSetting& zone, int64_t instant_ms);

// The first instant of a local day: 04:00 local on that date (1970-01-01 for an invalid
// number). When 04:00 happens twice the earlier instant; when it is skipped, 04:00 read with
// the offset the zone had a day before.
int64_t day_start_ms(uint32_t day, const ZoneSetting& zone);

// The start of the next local day after `instant_ms`: the next 04:00 local time, or, in a named
// zone whose UTC offset changes before then, the first instant with the new offset.
int64_t next_day_boundary_ms(int64_t instant_ms, const ZoneSetting& zone);

// The wall clock in milliseconds since 1970, 0 before 1970.
int64_t epoch_ms_now();

}  // namespace pellakin::desktop::time
