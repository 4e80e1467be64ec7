#include "base/text/iso_timestamp.hpp"

#include <fmt/format.h>

namespace pellakin::text {
namespace {

bool iso_digit(char c) { return c >= '0' && c <= '9'; }

int64_t iso_digits_value(std::string_view text, std::size_t at, std::size_t count) {
  int64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value * 10 + (text[at + i] - '0');
  return value;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Howard Hinnant's civil-from-days algorithm (eras of 400 years from 0000-03-01).
CivilDate civil_from_days(int64_t day) {
  const int64_t z = day + 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::string format_utc_time_ms(int64_t ms) {
  const int64_t secs = floor_div(ms, 1000);
  const int64_t days = floor_div(secs, 86400);
  const int64_t rest = secs - days * 86400;
  const CivilDate c = civil_from_days(days);
  std::string year = c.year < 0 ? fmt::format("-{:04}", -c.year) : fmt::format("{:04}", c.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, c.month, c.day, rest / 3600, rest % 3600 / 60, rest % 60);
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<int64_t> parse_timestamp_ms(std::string_view text) {
  if (text.size() < 20) return std::nullopt;
  for (std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!iso_digit(text[at])) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  int64_t ms = 0;
  std::size_t pos = 19;
  if (text[pos] == '.') {
    ++pos;
    int scale = 100;
    while (pos < text.size() && iso_digit(text[pos])) {
      if (scale > 0) {
        ms += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
  }
  int64_t offset_min = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-') && text.size() - pos >= 6) {
    const std::size_t h = pos + 1, m = pos + 4;
    if (iso_digit(text[h]) && iso_digit(text[h + 1]) && iso_digit(text[m]) && iso_digit(text[m + 1])) {
      offset_min = iso_digits_value(text, h, 2) * 60 + iso_digits_value(text, m, 2);
      if (text[pos] == '-') offset_min = -offset_min;
    }
  }
  const int64_t days = days_from_civil(iso_digits_value(text, 0, 4), iso_digits_value(text, 5, 2),
                                           iso_digits_value(text, 8, 2));
  return days * 86'400'000 + iso_digits_value(text, 11, 2) * 3'600'000 + iso_digits_value(text, 14, 2) * 60'000 +
         iso_digits_value(text, 17, 2) * 1000 + ms - offset_min * 60'000;
}

std::optional<int64_t> parse_rfc3339_ms(std::string_view text) {
  if (text.size() < 20) return std::nullopt;
  for (std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!iso_digit(text[at])) return std::nullopt;
  const char sep = text[10];
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  const int64_t year = iso_digits_value(text, 0, 4), month = iso_digits_value(text, 5, 2),
                day = iso_digits_value(text, 8, 2), hour = iso_digits_value(text, 11, 2),
                minute = iso_digits_value(text, 14, 2), second = iso_digits_value(text, 17, 2);
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  std::size_t pos = 19;
  int64_t ms = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    int scale = 100;
    for (; pos < text.size() && iso_digit(text[pos]); ++pos) {
      ms += (text[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == first) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  int64_t offset_min = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    if (pos + 1 != text.size()) return std::nullopt;
  } else if (text[pos] == '+' || text[pos] == '-') {
    if (text.size() - pos != 6 || !iso_digit(text[pos + 1]) || !iso_digit(text[pos + 2]) || text[pos + 3] != ':' ||
        !iso_digit(text[pos + 4]) || !iso_digit(text[pos + 5]))
      return std::nullopt;
    const int64_t oh = iso_digits_value(text, pos + 1, 2), om = iso_digits_value(text, pos + 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    offset_min = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return days_from_civil(year, month, day) * 86'400'000 + hour * 3'600'000 + minute * 60'000 + second * 1000 + ms -
         offset_min * 60'000;
}

}  // namespace pellakin::text
