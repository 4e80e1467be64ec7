#pragma once
// The runner's three clocks, shortened by tests: the wait for the config line, the repeat of an
// unchanged status line and the stop watchdog.
#include <chrono>

namespace pellakin::runner {

struct RunnerClocks {
  std::chrono::milliseconds config_wait{30'000};
  std::chrono::milliseconds status_repeat{30'000};
  std::chrono::milliseconds stop_watchdog{9'000};
};

// The defaults, with PELLAKIN_TEST_RUNNER_CLOCKS ("config_ms,status_ms,watchdog_ms") over them.
RunnerClocks runner_clocks_from_env();

}  // namespace pellakin::runner
