#pragma once
// What the schedule kinds share in their search for the next run.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellakin::workflows {

// How many local days a search looks at, the first included.
inline constexpr int64_t search_days = 3294;

struct LocalStart {
  int64_t seconds = 0;        // the moment, whole seconds rounded down
  int64_t local_seconds = 0;  // the local clock's reading then
  int64_t day = 0;            // its local day, 1970-01-01 = 0
};
LocalStart local_start(int64_t after_ms);

// 0 = Sunday.
int weekday_of(int64_t day);

// The next run of a five-field expression; nothing when it does not read or never matches.
std::optional<int64_t> next_cron_run(std::string_view expr, int64_t after_ms);

}  // namespace pellakin::workflows
