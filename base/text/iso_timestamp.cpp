#include "base/text/iso_timestamp.hpp"

namespace pellakin::text {
namespace {

bool iso_digit(char c) { return c >= '0' && c <= '9'; }

int64_t iso_digits_value(std::string_view text, std::size_t at, std::size_t count) {
  int64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value * 10 + (text[at + i] - '0');
  return value;
}

}  // namespace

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

}  // namespace pellakin::text
