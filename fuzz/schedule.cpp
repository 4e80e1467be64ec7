// Fuzzes the schedule reader and the cron parser: schedules come from workflow files, routine
// requests and agents' tools. The first byte picks the form (a schedule's JSON, or a cron
// expression). A schedule that reads writes back to one that reads the same, and the next run of
// a schedule that passes its checks is later than the moment it was asked for.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/src/workflows/schedule.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using namespace pellakin::workflows;
using pellakin::fuzzing::fuzz_check;

PELLAKIN_FUZZ_TARGET(schedule) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<Json> value;
  if (data[0] & 1) {
    value = Json{{"kind", "cron"}, {"expr", std::string(in)}};
  } else if (auto parsed = json::parse(in)) {
    value = std::move(*parsed);
  }
  if (!value) return 0;
  auto schedule = read_schedule(*value);
  if (!schedule) return 0;
  auto again = read_schedule(write_schedule(*schedule));
  fuzz_check(again && *again == *schedule);
  (void)write_schedule_text(*schedule);

  constexpr int64_t now_ms = 1'767'225'600'000;  // 2026-01-01 00:00 UTC
  // Only a schedule that passes the checks is ever asked for its next run.
  if (!check_schedule(*schedule, now_ms)) return 0;
  if (auto next = next_run_at(*schedule, now_ms)) fuzz_check(*next > now_ms);
  return 0;
}
