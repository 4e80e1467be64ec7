#include "engine/src/turn/stream/plan_windows.hpp"

#include "base/core/clock.hpp"
#include "engine/src/turn/stream/plan_window_store.hpp"

namespace pellakin::turn {

namespace {
constexpr int64_t codex_report_age_ms = 600'000;
}

void store_plan_windows(core::Core& core, const std::vector<RateWindow>& windows) {
  if (windows.empty()) return;
  int64_t now = now_unix_ms();
  core.usage_windows.claude.with([&](core::WindowMap& map) {
    for (const auto& w : windows) {
      core::UsageWindow& slot = map[w.name];
      // claude reports percent; the table holds the used share (1.0 = all) as the gate reads it.
      slot.utilization = w.utilization ? std::optional<double>(*w.utilization / 100) : std::nullopt;
      slot.resets_at_ms = w.resets_at_ms;
      slot.rejected = w.rejected;
      slot.seen_ms = now;
    }
  });
  persist_plan_windows(core);
}

void refresh_codex_plan_windows(core::Core& core, const std::optional<CodexRateLimits>& limits) {
  if (!limits) return;
  int64_t now = now_unix_ms();
  if (limits->modified_ms < now - codex_report_age_ms) return;
  replace_codex_plan_windows(core, limits->windows, now);
}

}  // namespace pellakin::turn
