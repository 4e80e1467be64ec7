#pragma once
// Whether long work must wait for a plan window to reset: the usage windows the providers last
// reported and the live holds on a usage limit, the one that resets latest.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/hold_kind.hpp"

namespace pellakin::agent {

struct NamedUsageWindow {
  std::string name;
  core::UsageWindow window;
};

struct PlanWindow {
  std::string name;
  std::optional<int64_t> percent;  // the used share in whole percent, when known
  int64_t resets_at = 0;
};

using pipeline::parse_window_kind;

// Both providers' windows, each map copied under its own lock.
std::vector<NamedUsageWindow> usage_windows_snapshot(core::Core& core);

// The blocking window from these windows and holds at `now_ms`; none when nothing blocks.
std::optional<PlanWindow> plan_window_from(const std::vector<NamedUsageWindow>& windows,
                                           const std::vector<core::UsageHold>& holds, int64_t now_ms);
std::optional<PlanWindow> plan_window_state(core::Core& core, int64_t now_ms);

}  // namespace pellakin::agent
