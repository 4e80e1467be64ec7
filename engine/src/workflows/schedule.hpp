#pragma once
// When something runs again: the seven schedule kinds, their JSON form, their checks, and the
// first run strictly after a moment, in the process's local time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/text/iso_timestamp.hpp"

namespace pellakin::workflows {

struct ScheduleInterval {
  int64_t every_minutes = 0;
  bool operator==(const ScheduleInterval&) const = default;
};
struct ScheduleDaily {
  std::string time;  // HH:MM, local
  bool operator==(const ScheduleDaily&) const = default;
};
struct ScheduleWeekdays {
  std::string time;
  bool operator==(const ScheduleWeekdays&) const = default;
};
struct ScheduleWeekly {
  std::vector<int64_t> days;  // 0 = Sunday
  std::string time;
  bool operator==(const ScheduleWeekly&) const = default;
};
struct ScheduleMonthly {
  int64_t day = 1;  // a shorter month runs on its last day
  std::string time;
  bool operator==(const ScheduleMonthly&) const = default;
};
struct ScheduleOnce {
  int64_t at = 0;
  bool operator==(const ScheduleOnce&) const = default;
};
struct ScheduleCron {
  std::string expr;  // five fields, local time
  bool operator==(const ScheduleCron&) const = default;
};
struct Schedule {
  // The kinds keep their names inside the record; defined outside it, their default members are
  // complete where the variant needs them.
  using Interval = ScheduleInterval;
  using Daily = ScheduleDaily;
  using Weekdays = ScheduleWeekdays;
  using Weekly = ScheduleWeekly;
  using Monthly = ScheduleMonthly;
  using Once = ScheduleOnce;
  using Cron = ScheduleCron;
  using Kind = std::variant<Interval, Daily, Weekdays, Weekly, Monthly, Once, Cron>;

  Kind kind;
  bool operator==(const Schedule&) const = default;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
};

// The object form, or the kind's name followed by its values in key order; "Invalid schedule".
Result<Schedule> read_schedule(const Json& value);
// `kind` first, then the kind's keys in their fixed order.
Json write_schedule(const Schedule& schedule);
std::string write_schedule_text(const Schedule& schedule);

// What a new or changed schedule must pass, with the one message of its first failure.
Status check_schedule(const Schedule& schedule, int64_t now_ms);
// next_run_at after now; "Time is in the past" (once) or "Invalid cron expression" when none.
Result<int64_t> schedule_first_run(const Schedule& schedule, int64_t now_ms);
// The earliest run strictly later than `after_ms`, looking at most 3294 local days ahead.
std::optional<int64_t> next_run_at(const Schedule& schedule, int64_t after_ms);
// An interval's stored next run further off than one whole interval from now was counted before
// the clock was moved back (it would wait as long as the clock went back): the next run counted
// from now. Nothing for any other stored time or kind (a calendar time stays what it names).
std::optional<int64_t> next_run_recounted(const Schedule& schedule, int64_t stored_next, int64_t now_ms);

// Minutes after local midnight of an exact "HH:MM"; "Invalid time".
Result<int> parse_hhmm(std::string_view text);
// Bit v set for each value v the field allows; nothing when the field does not read.
std::optional<uint64_t> parse_cron_field(std::string_view text, uint32_t min, uint32_t max,
                                         const std::vector<std::string_view>& names);

// The UTC offset in seconds that the local-time conversion reports at the instant; 0 when it fails.
int64_t utc_offset_at(int64_t unix_seconds);
// The earliest instant later than `after_seconds` at which the local clock reads `local_seconds`:
// a skipped reading runs as much later as the clock jumped, a repeated one at its first time.
std::optional<int64_t> local_to_utc(int64_t local_seconds, int64_t after_seconds);

// Day 0 is 1970-01-01, proleptic Gregorian.
using text::CivilDate;
using text::civil_from_days;
using text::days_from_civil;

}  // namespace pellakin::workflows
