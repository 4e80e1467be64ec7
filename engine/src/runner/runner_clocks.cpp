#include "engine/src/runner/runner_clocks.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace pellakin::runner {

RunnerClocks runner_clocks_from_env() {
  RunnerClocks clocks;
  const char* raw = std::getenv("PELLAKIN_TEST_RUNNER_CLOCKS");
  if (!raw) return clocks;
  std::string_view rest(raw);
  std::chrono::milliseconds* slots[] = {&clocks.config_wait, &clocks.status_repeat, &clocks.stop_watchdog};
  for (auto* slot : slots) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    long long ms = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), ms);
    if (ec == std::errc() && end == part.data() + part.size() && ms > 0) *slot = std::chrono::milliseconds(ms);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return clocks;
}

}  // namespace pellakin::runner
