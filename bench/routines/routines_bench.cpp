// The cost of finding a schedule's next run, for each kind and for a cron expression that never
// matches (the whole 3294-day search), and of the upcoming-runs list's work over 200 routines.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/src/workflows/schedule.hpp"
#include "engine/src/workflows/upcoming_runs.hpp"

namespace {

using namespace pellakin;
using workflows::Schedule;

// 2026-03-08 06:30 UTC: the night of New York's spring change lies just ahead.
constexpr int64_t start_ms = 1772951400000;

Schedule schedule_of(const char* json_text) {
  auto parsed = json::parse(json_text);
  auto schedule = workflows::read_schedule(*parsed);
  if (!schedule) std::abort();
  return *schedule;
}

void next_run(benchmark::State& state, const char* json_text) {
  const Schedule schedule = schedule_of(json_text);
  for (auto _ : state) benchmark::DoNotOptimize(workflows::next_run_at(schedule, start_ms));
}

BENCHMARK_CAPTURE(next_run, interval, R"({"kind":"interval","everyMinutes":45})");
BENCHMARK_CAPTURE(next_run, daily, R"({"kind":"daily","time":"02:30"})");
BENCHMARK_CAPTURE(next_run, weekdays, R"({"kind":"weekdays","time":"09:00"})");
BENCHMARK_CAPTURE(next_run, weekly, R"({"kind":"weekly","days":[0,3],"time":"18:15"})");
BENCHMARK_CAPTURE(next_run, monthly, R"({"kind":"monthly","day":31,"time":"07:00"})");
BENCHMARK_CAPTURE(next_run, once, R"({"kind":"once","at":1893456000000})");
BENCHMARK_CAPTURE(next_run, cron_work_hours, R"({"kind":"cron","expr":"*/15 9-17 * * 1-5"})");
BENCHMARK_CAPTURE(next_run, cron_monthly, R"({"kind":"cron","expr":"0 12 1 * *"})");
BENCHMARK_CAPTURE(next_run, cron_never, R"({"kind":"cron","expr":"0 0 31 2 *"})")->Unit(benchmark::kMicrosecond);

// The work of upcoming_runs over 200 routines (its one read of the rows left out): each
// routine's runs within 7 days, capped at the list's 300 entries per routine.
void upcoming_runs_200(benchmark::State& state) {
  const char* kinds[] = {R"({"kind":"interval","everyMinutes":30})", R"({"kind":"daily","time":"08:00"})",
                         R"({"kind":"weekdays","time":"09:00"})", R"({"kind":"cron","expr":"*/20 * * * *"})"};
  std::vector<Schedule> schedules;
  for (int i = 0; i < 200; ++i) schedules.push_back(schedule_of(kinds[i % 4]));
  const int64_t week = 7 * 86'400'000LL;
  for (auto _ : state) {
    std::size_t runs = 0;
    for (const auto& schedule : schedules) {
      auto first = workflows::next_run_at(schedule, start_ms);
      if (first) runs += workflows::schedule_runs_between(schedule, *first, start_ms + week,
                                                          workflows::upcoming_runs_limit).size();
    }
    benchmark::DoNotOptimize(runs);
  }
}
BENCHMARK(upcoming_runs_200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
