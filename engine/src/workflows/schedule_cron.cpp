#include <charconv>
#include <vector>

#include "base/text/utf8.hpp"
#include "engine/src/workflows/schedule.hpp"
#include "engine/src/workflows/schedule_search.hpp"

namespace pellakin::workflows {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

template <class T>
std::optional<T> read_unsigned(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> cron_value(std::string_view s, uint32_t min, uint32_t max,
                                   const std::vector<std::string_view>& names) {
  if (all_digits(s)) {
    auto v = read_unsigned<uint32_t>(s);
    if (!v || *v < min || *v > max) return std::nullopt;
    return *v;
  }
  std::string lowered = text::ascii_lower(s);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (lowered == names[i]) return min + static_cast<uint32_t>(i);
  return std::nullopt;
}

std::vector<std::string_view> split_fields(std::string_view expr) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && text::is_ascii_space(expr[i])) ++i;
    std::size_t start = i;
    while (i < expr.size() && !text::is_ascii_space(expr[i])) ++i;
    if (i > start) out.push_back(expr.substr(start, i - start));
  }
  return out;
}

const std::vector<std::string_view> kWeekdayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const std::vector<std::string_view> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};

struct CronFields {
  uint64_t minutes = 0, hours = 0, month_days = 0, months = 0, weekdays = 0;
  bool both_days_restricted = false;
};

std::optional<CronFields> read_cron(std::string_view expr) {
  auto fields = split_fields(expr);
  if (fields.size() != 5) return std::nullopt;
  auto minutes = parse_cron_field(fields[0], 0, 59, {});
  auto hours = parse_cron_field(fields[1], 0, 23, {});
  auto month_days = parse_cron_field(fields[2], 1, 31, {});
  auto months = parse_cron_field(fields[3], 1, 12, kMonthNames);
  auto weekdays = parse_cron_field(fields[4], 0, 7, kWeekdayNames);
  if (!minutes || !hours || !month_days || !months || !weekdays) return std::nullopt;
  CronFields out{*minutes, *hours, *month_days, *months, *weekdays, false};
  // 7 is Sunday too.
  if (out.weekdays & (uint64_t{1} << 7)) out.weekdays = (out.weekdays & ~(uint64_t{1} << 7)) | 1;
  out.both_days_restricted = !fields[2].starts_with('*') && !fields[4].starts_with('*');
  return out;
}

bool has_bit(uint64_t mask, int64_t v) { return v >= 0 && v < 64 && (mask >> v) & 1; }

}  // namespace

std::optional<uint64_t> parse_cron_field(std::string_view text, uint32_t min, uint32_t max,
                                         const std::vector<std::string_view>& names) {
  uint64_t mask = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty()) return std::nullopt;
    uint64_t step = 1;
    bool stepped = false;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      auto s = read_unsigned<uint64_t>(item.substr(slash + 1));
      if (!s || *s < 1) return std::nullopt;
      step = *s;
      stepped = true;
      item = item.substr(0, slash);
    }
    uint32_t low = 0, high = 0;
    if (item == "*") {
      low = min;
      high = max;
    } else if (auto dash = item.find('-'); dash != std::string_view::npos) {
      auto l = cron_value(item.substr(0, dash), min, max, names);
      auto h = cron_value(item.substr(dash + 1), min, max, names);
      if (!l || !h) return std::nullopt;
      low = *l;
      high = *h;
    } else {
      auto v = cron_value(item, min, max, names);
      if (!v) return std::nullopt;
      low = *v;
      high = stepped ? max : *v;
    }
    if (low > high) return std::nullopt;
    for (uint64_t v = low; v <= high; v += step) {
      mask |= uint64_t{1} << v;
      if (step > high - v) break;
    }
    if (comma == std::string_view::npos) return mask;
    pos = comma + 1;
  }
}

std::optional<int64_t> next_cron_run(std::string_view expr, int64_t after_ms) {
  auto cron = read_cron(expr);
  if (!cron) return std::nullopt;
  std::vector<int> minutes_of_day;
  for (int h = 0; h < 24; ++h) {
    if (!has_bit(cron->hours, h)) continue;
    for (int m = 0; m < 60; ++m)
      if (has_bit(cron->minutes, m)) minutes_of_day.push_back(h * 60 + m);
  }
  if (minutes_of_day.empty()) return std::nullopt;
  const LocalStart start = local_start(after_ms);
  for (int64_t d = start.day; d < start.day + search_days; ++d) {
    CivilDate date = civil_from_days(d);
    if (!has_bit(cron->months, date.month)) continue;
    bool by_month_day = has_bit(cron->month_days, date.day);
    bool by_weekday = has_bit(cron->weekdays, weekday_of(d));
    if (cron->both_days_restricted ? !(by_month_day || by_weekday) : !(by_month_day && by_weekday)) continue;
    for (int minute : minutes_of_day) {
      const int64_t reading = d * 86'400 + int64_t{minute} * 60;
      if (reading <= start.local_seconds) continue;
      if (auto u = local_to_utc(reading, start.seconds)) return *u * 1000;
    }
  }
  return std::nullopt;
}

}  // namespace pellakin::workflows
