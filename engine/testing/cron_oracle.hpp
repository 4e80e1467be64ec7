#pragma once
// Tests only: cron-parser's next run of cron expressions, run by node, to compare the engine's
// own schedule search with (engine/tests/cron_oracle; `npm ci` there once).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellakin::testing {

struct CronQuery {
  std::string expr;
  std::string tz;  // an IANA zone, e.g. "America/New_York"
  int64_t after_ms = 0;
};

// Whether node and the installed oracle are both there.
bool cron_oracle_available();
// One answer per query, none where cron-parser finds no run; throws when node fails.
std::vector<std::optional<int64_t>> cron_oracle_next(const std::vector<CronQuery>& queries);

}  // namespace pellakin::testing
