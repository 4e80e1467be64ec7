#include "desktop/src/time/timemath.hpp"

#include <date/tz.h>

#include "base/core/clock.hpp"
#include "desktop/src/time/day_start_step.hpp"

namespace pellakin::desktop::time {
namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kDayStartMs = 4 * 3'600'000;  // a local day starts at 04:00
// The calendar the zone lookups cover.
constexpr int32_t kMinYear = -32767;
constexpr int32_t kMaxYear = 32767;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int32_t days_in_month(int64_t y, int32_t m) {
  static constexpr int32_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : lengths[m - 1];
}

CivilDate split_day_number(uint32_t day) {
  return {static_cast<int32_t>(day / 10000), static_cast<int32_t>((day / 100) % 100), static_cast<int32_t>(day % 100)};
}

bool is_valid_date(const CivilDate& d) {
  return d.year >= kMinYear && d.year <= kMaxYear && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= days_in_month(d.year, d.month);
}

const date::time_zone* zone_of(const ZoneSetting& zone) {
  try {
    const auto& zones = date::get_tzdb().zones;
    if (zone.index < zones.size()) return &zones[zone.index];
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace

std::optional<ZoneSetting> named_zone(std::string_view name) {
  try {
    const auto& db = date::get_tzdb();
    const date::time_zone* found = date::locate_zone(name);
    const auto index = found - db.zones.data();
    if (index < 0 || static_cast<std::size_t>(index) >= db.zones.size() || index > UINT16_MAX) return std::nullopt;
    return ZoneSetting{ZoneSetting::Tag::named, static_cast<uint16_t>(index), 0};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int64_t days_from_civil(int32_t year, int32_t month, int32_t day) {
  // Months out of 1..12 move the year first, so month 13 is January and month 0 December.
  int64_t y = static_cast<int64_t>(year) + floor_div(static_cast<int64_t>(month) - 1, 12);
  int64_t m = static_cast<int64_t>(month) - 1 - floor_div(static_cast<int64_t>(month) - 1, 12) * 12 + 1;
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<int64_t>(day) - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return {static_cast<int32_t>(y), static_cast<int32_t>(m), static_cast<int32_t>(d)};
}

uint32_t day_number(const CivilDate& d) {
  return static_cast<uint32_t>(static_cast<int64_t>(d.year) * 10000 + d.month * 100 + d.day);
}

uint32_t add_days_ymd(uint32_t day, int64_t n) {
  const CivilDate d = split_day_number(day);
  return day_number(civil_from_days(days_from_civil(d.year, d.month, d.day) + n));
}

uint32_t local_day_from_ms(int64_t instant_ms, int32_t offset_minutes) {
  const __int128 a = static_cast<__int128>(instant_ms) + static_cast<__int128>(offset_minutes) * 60'000 - kDayStartMs;
  __int128 days = a / kDayMs;
  if (a % kDayMs != 0 && a < 0) --days;
  return day_number(civil_from_days(static_cast<int64_t>(days)));
}

uint32_t local_day_in_zone(const ZoneSetting& zone, int64_t instant_ms) {
  return local_day_from_ms(instant_ms, zone_offset_minutes(zone, instant_ms));
}

int32_t zone_offset_minutes(const ZoneSetting& zone, int64_t instant_ms) {
  if (zone.tag == ZoneSetting::Tag::fixed) return zone.minutes;
  const int64_t seconds = floor_div(instant_ms, 1000);
  const int64_t year = civil_from_days(floor_div(seconds, 86'400)).year;
  if (year < kMinYear || year > kMaxYear) return 0;
  const date::time_zone* tz = zone_of(zone);
  if (!tz) return 0;
  try {
    const date::sys_info info = tz->get_info(date::sys_seconds(std::chrono::seconds(seconds)));
    return static_cast<int32_t>(info.offset.count() / 60);
  } catch (const std::exception&) {
    return 0;
  }
}

int64_t day_start_from_local_info(int64_t local_seconds, const date::local_info& info,
                                  std::chrono::seconds prior_offset) {
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:  // the first period is the earlier one
      return (local_seconds - info.first.offset.count()) * 1000;
    case date::local_info::nonexistent:
      break;
  }
  return (local_seconds - prior_offset.count()) * 1000;
}

int64_t day_start_ms(uint32_t day, const ZoneSetting& zone) {
  CivilDate d = split_day_number(day);
  if (!is_valid_date(d)) d = CivilDate{};
  const int64_t days = days_from_civil(d.year, d.month, d.day);
  if (zone.tag == ZoneSetting::Tag::fixed) return days * kDayMs + kDayStartMs - static_cast<int64_t>(zone.minutes) * 60'000;
  const int64_t local = days * 86'400 + kDayStartMs / 1000;
  const date::time_zone* tz = zone_of(zone);
  if (!tz) return local * 1000;
  try {
    const date::local_info info = tz->get_info(date::local_seconds(std::chrono::seconds(local)));
    std::chrono::seconds prior{0};
    if (info.result == date::local_info::nonexistent) {
      prior = tz->get_info(date::sys_seconds(std::chrono::seconds(local - 86'400))).offset;
    }
    return day_start_from_local_info(local, info, prior);
  } catch (const std::exception&) {
    return local * 1000;
  }
}

int64_t next_day_boundary_ms(int64_t instant_ms, const ZoneSetting& zone) {
  const int64_t boundary = day_start_ms(add_days_ymd(local_day_in_zone(zone, instant_ms), 1), zone);
  if (zone.tag == ZoneSetting::Tag::fixed) return boundary;
  const date::time_zone* tz = zone_of(zone);
  if (!tz) return boundary;
  try {
    // Some transitions change only the zone's abbreviation or its daylight flag: walked past.
    date::sys_info info = tz->get_info(date::sys_seconds(std::chrono::seconds(floor_div(instant_ms, 1000))));
    while (static_cast<int64_t>(info.end.time_since_epoch().count()) * 1000 < boundary) {
      const date::sys_info next = tz->get_info(info.end);
      if (next.offset != info.offset) return static_cast<int64_t>(info.end.time_since_epoch().count()) * 1000;
      info = next;
    }
  } catch (const std::exception&) {
  }
  return boundary;
}

int64_t epoch_ms_now() { return now_unix_ms(); }

}  // namespace pellakin::desktop::time
