#include "engine/src/workflows/schedule.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/testing/cron_oracle.hpp"

namespace pellakin::workflows {
namespace {

// Runs with the process in one zone, put back afterwards. These tests start no thread.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Milliseconds of a UTC date and time.
int64_t utc_ms(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return ((days_from_civil(y, mo, d) * 24 + h) * 60 + mi) * 60'000 + int64_t{s} * 1000;
}

Schedule sched(const char* json) { return read_schedule(Json::parse(json)).value(); }

TEST(ScheduleJson, ReadsBothFormsAndWritesKeysInOrder) {
  struct Case {
    const char* in;
    const char* written;  // empty: "Invalid schedule"
  } cases[] = {
      {R"({"everyMinutes":5,"kind":"interval","extra":1})", R"({"kind":"interval","everyMinutes":5})"},
      {R"(["weekly",[3,1],"09:30"])", R"({"kind":"weekly","days":[3,1],"time":"09:30"})"},
      {R"({"time":"07:00","day":31,"kind":"monthly"})", R"({"kind":"monthly","day":31,"time":"07:00"})"},
      {R"(["cron","0 9 * * *"])", R"({"kind":"cron","expr":"0 9 * * *"})"},
      {R"({"kind":"once","at":-5})", R"({"kind":"once","at":-5})"},
      {R"({"kind":"weekdays","time":"9:30"})", R"({"kind":"weekdays","time":"9:30"})"},
      {R"("daily")", ""},
      {R"({"kind":"Daily","time":"09:00"})", ""},
      {R"({"time":"09:00"})", ""},
      {R"({"kind":"interval","everyMinutes":1.5})", ""},
      {R"({"kind":"interval","everyMinutes":"5"})", ""},
      {R"({"kind":"interval","everyMinutes":9223372036854775808})", ""},
      {R"({"kind":"weekly","days":[1,"2"],"time":"09:00"})", ""},
      {R"(["daily","09:00","extra"])", ""},
      {R"(["monthly",3])", ""},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    auto read = read_schedule(Json::parse(c.in));
    if (*c.written == '\0') {
      EXPECT_EQ(read.error(), "Invalid schedule") << c.in;
    } else {
      ASSERT_TRUE(read) << c.in;
      EXPECT_EQ(write_schedule_text(*read), c.written);
    }
  }
}

TEST(ScheduleChecks, EachKindRefusesWithItsMessage) {
  const int64_t now = utc_ms(2026, 5, 1, 12);
  struct Case {
    const char* schedule;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"kind":"interval","everyMinutes":0})", "everyMinutes must be at least 1"},
      {R"({"kind":"interval","everyMinutes":1})", ""},
      {R"({"kind":"daily","time":"9:30"})", "Invalid time"},
      {R"({"kind":"daily","time":"24:00"})", "Invalid time"},
      {R"({"kind":"daily","time":"09:60"})", "Invalid time"},
      {R"({"kind":"daily","time":"09:30 "})", "Invalid time"},
      {R"({"kind":"weekdays","time":"23:59"})", ""},
      {R"({"kind":"weekly","days":[],"time":"bad"})", "Pick at least one day"},
      {R"({"kind":"weekly","days":[1,1],"time":"09:00"})", "Invalid day"},
      {R"({"kind":"weekly","days":[7],"time":"09:00"})", "Invalid day"},
      {R"({"kind":"weekly","days":[-1],"time":"09:00"})", "Invalid day"},
      {R"({"kind":"weekly","days":[0,6],"time":"9:00"})", "Invalid time"},
      {R"({"kind":"monthly","day":0,"time":"09:00"})", "Invalid day"},
      {R"({"kind":"monthly","day":32,"time":"09:00"})", "Invalid day"},
      {R"({"kind":"monthly","day":31,"time":"x"})", "Invalid time"},
      {R"({"kind":"cron","expr":"0 0 30 2 *"})", "Invalid cron expression"},
      {R"({"kind":"cron","expr":"0 0 * *"})", "Invalid cron expression"},
      {R"({"kind":"cron","expr":"0 0 * * * *"})", "Invalid cron expression"},
      {R"({"kind":"cron","expr":"0 0 * * monday"})", "Invalid cron expression"},
      {R"({"kind":"cron","expr":"0 0 * * MON"})", ""},
  };
  for (const auto& c : cases) {
    auto checked = check_schedule(sched(c.schedule), now);
    if (*c.error == '\0') EXPECT_TRUE(checked) << c.schedule << ": " << checked.error();
    else EXPECT_EQ(checked.error(), c.error) << c.schedule;
  }
  EXPECT_EQ(check_schedule(Schedule{Schedule::Once{now}}, now).error(), "Time is in the past");
  EXPECT_TRUE(check_schedule(Schedule{Schedule::Once{now + 1}}, now));
  EXPECT_EQ(schedule_first_run(Schedule{Schedule::Once{now}}, now).error(), "Time is in the past");
  EXPECT_EQ(schedule_first_run(sched(R"({"kind":"cron","expr":"x"})"), now).error(), "Invalid cron expression");
}

TEST(CronField, ValuesRangesStepsAndNames) {
  auto bits = [](std::initializer_list<int> vs) {
    uint64_t m = 0;
    for (int v : vs) m |= uint64_t{1} << v;
    return m;
  };
  const std::vector<std::string_view> days = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  EXPECT_EQ(parse_cron_field("5/15", 0, 59, {}), bits({5, 20, 35, 50}));
  EXPECT_EQ(parse_cron_field("*/20", 0, 59, {}), bits({0, 20, 40}));
  EXPECT_EQ(parse_cron_field("1-10/4,30", 0, 59, {}), bits({1, 5, 9, 30}));
  EXPECT_EQ(parse_cron_field("MON-fri", 0, 7, days), bits({1, 2, 3, 4, 5}));
  EXPECT_EQ(parse_cron_field("0/18446744073709551615", 0, 59, {}), bits({0}));
  for (const char* bad : {"", "1,", "5-1", "60", "*/0", "*/", "1/x", "+5", "monday", "4294967296", "a-b"})
    EXPECT_FALSE(parse_cron_field(bad, 0, 59, days)) << bad;
}

TEST(NextRun, IntervalAndOnceAndTheDayBoundary) {
  ZoneScope zone("UTC");
  const int64_t ten = utc_ms(2026, 5, 1, 10, 0, 13);
  EXPECT_EQ(next_run_at(Schedule{Schedule::Interval{60}}, ten), ten + 3'600'000);
  EXPECT_EQ(next_run_at(Schedule{Schedule::Interval{0}}, ten), ten);
  EXPECT_EQ(next_run_at(Schedule{Schedule::Interval{INT64_MAX / 2}}, ten), INT64_MAX);
  EXPECT_EQ(next_run_at(Schedule{Schedule::Once{ten}}, ten), std::nullopt);
  EXPECT_EQ(next_run_at(Schedule{Schedule::Once{ten}}, ten - 1), ten);
  const Schedule nine = sched(R"({"kind":"daily","time":"09:00"})");
  EXPECT_EQ(next_run_at(nine, utc_ms(2026, 5, 1, 9)), utc_ms(2026, 5, 2, 9));
  EXPECT_EQ(next_run_at(nine, utc_ms(2026, 5, 1, 9) - 100), utc_ms(2026, 5, 1, 9));
  // Day 31 on the last day of shorter months.
  const Schedule last = sched(R"({"kind":"monthly","day":31,"time":"00:00"})");
  EXPECT_EQ(next_run_at(last, utc_ms(2026, 4, 1)), utc_ms(2026, 4, 30));
  EXPECT_EQ(next_run_at(last, utc_ms(2026, 4, 30)), utc_ms(2026, 5, 31));
  EXPECT_EQ(next_run_at(last, utc_ms(2028, 2, 1)), utc_ms(2028, 2, 29));
  EXPECT_EQ(next_run_at(sched(R"({"kind":"daily","time":"00:00"})"), -1), 0);
}

// cron-parser agrees on ordinary expressions, in UTC and in New York; the calendar kinds are
// compared through the expression that says the same.
TEST(NextRun, MatchesCronParserOnOrdinaryExpressions) {
  if (!testing::cron_oracle_available()) GTEST_SKIP() << "run npm ci in engine/tests/cron_oracle";
  struct Case {
    const char* schedule;
    const char* expr;
  } cases[] = {
      {R"({"kind":"cron","expr":"*/15 9-17 * * mon-fri"})", "*/15 9-17 * * 1-5"},
      {R"({"kind":"cron","expr":"0 0 * * 7"})", "0 0 * * 0"},
      {R"({"kind":"cron","expr":"0 0 1-7 * 1"})", "0 0 1-7 * 1"},
      {R"({"kind":"cron","expr":"5/15 * * * *"})", "5,20,35,50 * * * *"},
      {R"({"kind":"cron","expr":"0 12 * jan,jul *"})", "0 12 * 1,7 *"},
      {R"({"kind":"cron","expr":"0 0 * * 1-6"})", "0 0 * * 1-6"},
      {R"({"kind":"cron","expr":"45 23 31 * *"})", "45 23 31 * *"},
      {R"({"kind":"daily","time":"09:30"})", "30 9 * * *"},
      {R"({"kind":"weekdays","time":"18:05"})", "5 18 * * 1-5"},
      {R"({"kind":"weekly","days":[0,3],"time":"07:00"})", "0 7 * * 0,3"},
      {R"({"kind":"monthly","day":15,"time":"12:00"})", "0 12 15 * *"},
  };
  const int64_t afters[] = {utc_ms(2026, 1, 15, 12, 34, 56) + 789, utc_ms(2026, 3, 8, 12), utc_ms(2026, 10, 31, 23, 59),
                            utc_ms(2026, 12, 31, 23, 59, 59) + 999, utc_ms(2028, 2, 28, 17, 45)};
  for (const char* tz : {"UTC", "America/New_York"}) {
    std::vector<testing::CronQuery> queries;
    for (const auto& c : cases)
      for (int64_t after : afters) queries.push_back({c.expr, tz, after});
    auto expected = testing::cron_oracle_next(queries);
    ZoneScope zone(tz);
    std::size_t i = 0;
    for (const auto& c : cases)
      for (int64_t after : afters) {
        EXPECT_EQ(next_run_at(sched(c.schedule), after), expected[i]) << tz << " " << c.schedule << " after " << after;
        ++i;
      }
  }
}

TEST(NextRun, DaylightSavingGapsAndRepeatsInNewYork) {
  ZoneScope zone("America/New_York");
  // 2026-03-08: 02:00 EST jumps to 03:00 EDT (07:00Z).
  const int64_t march_night = utc_ms(2026, 3, 8, 5);  // 00:00 EST
  const Schedule half_two = sched(R"({"kind":"daily","time":"02:30"})");
  EXPECT_EQ(next_run_at(half_two, march_night), utc_ms(2026, 3, 8, 7, 30));  // 03:30 EDT
  EXPECT_EQ(next_run_at(half_two, utc_ms(2026, 3, 8, 7, 30)), utc_ms(2026, 3, 9, 6, 30));
  EXPECT_EQ(next_run_at(half_two, utc_ms(2026, 3, 7, 5)), utc_ms(2026, 3, 7, 7, 30));  // 02:30 EST
  // Both listed minutes land on the same instant that night; the next ask is the next day's 02:30.
  const Schedule both = sched(R"({"kind":"cron","expr":"30 2,3 * * *"})");
  EXPECT_EQ(next_run_at(both, march_night), utc_ms(2026, 3, 8, 7, 30));
  EXPECT_EQ(next_run_at(both, utc_ms(2026, 3, 8, 7, 30)), utc_ms(2026, 3, 9, 6, 30));
  // 2026-11-01: 01:00 to 02:00 repeats (EDT, then EST); 01:30 runs at its first time only.
  const Schedule half_one = sched(R"({"kind":"daily","time":"01:30"})");
  EXPECT_EQ(next_run_at(half_one, utc_ms(2026, 11, 1, 4)), utc_ms(2026, 11, 1, 5, 30));
  EXPECT_EQ(next_run_at(half_one, utc_ms(2026, 11, 1, 5, 30)), utc_ms(2026, 11, 2, 6, 30));
  EXPECT_EQ(local_to_utc(days_from_civil(2026, 11, 1) * 86'400 + 5'400, utc_ms(2026, 11, 1, 5, 30) / 1000),
            utc_ms(2026, 11, 1, 6, 30) / 1000);
}

TEST(NextRun, DayFieldsAndTheSearchHorizon) {
  ZoneScope zone("UTC");
  // A day-of-month field starting with '*' leaves both day fields to be met together.
  const Schedule odd_mondays = sched(R"({"kind":"cron","expr":"0 0 */2 * 1"})");
  EXPECT_EQ(next_run_at(odd_mondays, utc_ms(2026, 5, 1)), utc_ms(2026, 5, 11));
  EXPECT_EQ(next_run_at(odd_mondays, utc_ms(2026, 5, 11)), utc_ms(2026, 5, 25));
  // 29 February on a Sunday: 2032, then 2060 -- beyond the 3294 days from 2032 but not from 2051.
  const Schedule leap_sunday = sched(R"({"kind":"cron","expr":"0 0 29 2 */7"})");
  EXPECT_EQ(next_run_at(leap_sunday, utc_ms(2031, 1, 1)), utc_ms(2032, 2, 29));
  EXPECT_EQ(next_run_at(leap_sunday, utc_ms(2032, 3, 1)), std::nullopt);
  EXPECT_EQ(check_schedule(leap_sunday, utc_ms(2032, 3, 1)).error(), "Invalid cron expression");
  EXPECT_EQ(next_run_at(leap_sunday, utc_ms(2051, 6, 1)), utc_ms(2060, 2, 29));
  EXPECT_EQ(next_run_at(sched(R"({"kind":"cron","expr":"0 0 31 2,4,6,9,11 *"})"), 0), std::nullopt);
}

}  // namespace
}  // namespace pellakin::workflows
