#include "engine/src/agent/plan_window.hpp"

#include <cmath>
#include <limits>

#include "base/text/utf8.hpp"
#include "engine/src/agent/usage_holds.hpp"

namespace pellakin::agent {
namespace {

constexpr int64_t kUnknownResetMs = 900'000;  // a window or hold without a reset: 15 minutes

int64_t plus_saturating(int64_t a, int64_t b) {
  if (a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

}  // namespace

std::vector<NamedUsageWindow> usage_windows_snapshot(core::Core& core) {
  std::vector<NamedUsageWindow> out;
  for (auto* table : {&core.usage_windows.claude, &core.usage_windows.codex}) {
    for (auto& [name, window] : table->snapshot()) out.push_back(NamedUsageWindow{name, window});
  }
  return out;
}

std::optional<PlanWindow> plan_window_from(const std::vector<NamedUsageWindow>& windows,
                                           const std::vector<core::UsageHold>& holds, int64_t now_ms) {
  std::optional<PlanWindow> best;
  auto offer = [&](PlanWindow candidate) {
    if (!best || candidate.resets_at > best->resets_at) best = std::move(candidate);
  };
  for (const auto& [name, w] : windows) {
    const int64_t resets = w.resets_at_ms ? *w.resets_at_ms : plus_saturating(w.seen_ms, kUnknownResetMs);
    const bool full = w.rejected || (w.utilization && *w.utilization >= 0.99);
    if (!full || resets <= now_ms) continue;
    std::optional<int64_t> percent;
    if (w.utilization) percent = static_cast<int64_t>(std::floor(*w.utilization * 100));
    offer(PlanWindow{name, percent, resets});
  }
  for (const auto& hold : holds) {
    if (hold.cause != "limit") continue;
    const int64_t resets =
        hold.resets_at && *hold.resets_at > now_ms ? *hold.resets_at : plus_saturating(now_ms, kUnknownResetMs);
    offer(PlanWindow{parse_window_kind(hold.reason).value_or("plan_window"), std::nullopt, resets});
  }
  return best;
}

std::optional<PlanWindow> plan_window_state(core::Core& core, int64_t now_ms) {
  return plan_window_from(usage_windows_snapshot(core), live_usage_holds(core), now_ms);
}

}  // namespace pellakin::agent
