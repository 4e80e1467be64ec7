#include "engine/src/workflows/schedule.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "engine/src/workflows/schedule_search.hpp"

namespace pellakin::workflows {
namespace {

int64_t saturating_interval(int64_t after_ms, int64_t every_minutes) {
  constexpr int64_t hi = std::numeric_limits<int64_t>::max();
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  int64_t step = 0;
  if (__builtin_mul_overflow(every_minutes, int64_t{60'000}, &step)) step = every_minutes < 0 ? lo : hi;
  int64_t out = 0;
  if (__builtin_add_overflow(after_ms, step, &out)) return step < 0 ? lo : hi;
  return out;
}

int64_t month_length(const CivilDate& date) {
  int next_month = date.month == 12 ? 1 : date.month + 1;
  int64_t next_year = date.month == 12 ? date.year + 1 : date.year;
  return days_from_civil(next_year, next_month, 1) - days_from_civil(date.year, date.month, 1);
}

// The first qualifying day's time of day after `after_ms`, as the calendar kinds share it.
template <class Qualifies>
std::optional<int64_t> next_calendar_run(std::string_view time, int64_t after_ms, Qualifies qualifies) {
  auto minutes = parse_hhmm(time);
  if (!minutes) return std::nullopt;
  const LocalStart start = local_start(after_ms);
  for (int64_t d = start.day; d < start.day + search_days; ++d) {
    if (!qualifies(d)) continue;
    const int64_t reading = d * 86'400 + int64_t{*minutes} * 60;
    if (reading <= start.local_seconds) continue;
    if (auto u = local_to_utc(reading, start.seconds)) return *u * 1000;
  }
  return std::nullopt;
}

}  // namespace

LocalStart local_start(int64_t after_ms) {
  LocalStart start;
  start.seconds = after_ms >= 0 ? after_ms / 1000 : -((-(after_ms + 1)) / 1000) - 1;
  start.local_seconds = start.seconds + utc_offset_at(start.seconds);
  start.day = start.local_seconds >= 0 ? start.local_seconds / 86'400 : -((-(start.local_seconds + 1)) / 86'400) - 1;
  return start;
}

int weekday_of(int64_t day) { return static_cast<int>(((day + 4) % 7 + 7) % 7); }

Result<int> parse_hhmm(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() != 5 || t[2] != ':' || !digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4]))
    return fail("Invalid time");
  int hours = (t[0] - '0') * 10 + (t[1] - '0');
  int minutes = (t[3] - '0') * 10 + (t[4] - '0');
  if (hours > 23 || minutes > 59) return fail("Invalid time");
  return hours * 60 + minutes;
}

std::optional<int64_t> next_run_at(const Schedule& schedule, int64_t after_ms) {
  return std::visit(
      [&](const auto& s) -> std::optional<int64_t> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Schedule::Interval>) {
          return saturating_interval(after_ms, s.every_minutes);
        } else if constexpr (std::is_same_v<T, Schedule::Once>) {
          if (s.at > after_ms) return s.at;
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Schedule::Daily>) {
          return next_calendar_run(s.time, after_ms, [](int64_t) { return true; });
        } else if constexpr (std::is_same_v<T, Schedule::Weekdays>) {
          return next_calendar_run(s.time, after_ms, [](int64_t d) {
            int w = weekday_of(d);
            return w >= 1 && w <= 5;
          });
        } else if constexpr (std::is_same_v<T, Schedule::Weekly>) {
          return next_calendar_run(s.time, after_ms, [&](int64_t d) {
            return std::find(s.days.begin(), s.days.end(), weekday_of(d)) != s.days.end();
          });
        } else if constexpr (std::is_same_v<T, Schedule::Monthly>) {
          return next_calendar_run(s.time, after_ms, [&](int64_t d) {
            CivilDate date = civil_from_days(d);
            return date.day == std::min(s.day, month_length(date));
          });
        } else {
          return next_cron_run(s.expr, after_ms);
        }
      },
      schedule.kind);
}

std::optional<int64_t> next_run_recounted(const Schedule& schedule, int64_t stored_next, int64_t now_ms) {
  auto interval = schedule.as<Schedule::Interval>();
  if (!interval || interval->every_minutes < 1) return std::nullopt;
  const int64_t next = saturating_interval(now_ms, interval->every_minutes);
  if (stored_next <= next) return std::nullopt;
  return next;
}

Status check_schedule(const Schedule& schedule, int64_t now_ms) {
  return std::visit(
      [&](const auto& s) -> Status {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Schedule::Interval>) {
          if (s.every_minutes < 1) return fail("everyMinutes must be at least 1");
          return {};
        } else if constexpr (std::is_same_v<T, Schedule::Daily> || std::is_same_v<T, Schedule::Weekdays>) {
          if (auto m = parse_hhmm(s.time); !m) return std::unexpected(m.error());
          return {};
        } else if constexpr (std::is_same_v<T, Schedule::Weekly>) {
          if (s.days.empty()) return fail("Pick at least one day");
          std::set<int64_t> seen;
          for (int64_t d : s.days)
            if (d < 0 || d > 6 || !seen.insert(d).second) return fail("Invalid day");
          if (auto m = parse_hhmm(s.time); !m) return std::unexpected(m.error());
          return {};
        } else if constexpr (std::is_same_v<T, Schedule::Monthly>) {
          if (s.day < 1 || s.day > 31) return fail("Invalid day");
          if (auto m = parse_hhmm(s.time); !m) return std::unexpected(m.error());
          return {};
        } else if constexpr (std::is_same_v<T, Schedule::Once>) {
          if (s.at <= now_ms) return fail("Time is in the past");
          return {};
        } else {
          if (!next_run_at(schedule, now_ms)) return fail("Invalid cron expression");
          return {};
        }
      },
      schedule.kind);
}

Result<int64_t> schedule_first_run(const Schedule& schedule, int64_t now_ms) {
  if (auto next = next_run_at(schedule, now_ms)) return *next;
  if (schedule.as<Schedule::Once>()) return fail("Time is in the past");
  return fail("Invalid cron expression");
}

}  // namespace pellakin::workflows
