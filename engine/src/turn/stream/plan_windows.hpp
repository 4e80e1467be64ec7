#pragma once
// The plan windows a turn reports: the claude program's come with its stream, the codex
// program's are read from its own session files after a turn's usage report. The tables are the
// engine state's; their stored form and the start-up restore are plan_window_store.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/src/core/core.hpp"
#include "engine/src/turn/stream/line_record.hpp"
#include "engine/src/turn/stream/plan_window_store.hpp"

namespace pellakin::turn {

// Each window inserted or replaced under its name in the claude table, seen now, then both
// tables stored. An empty list changes nothing.
void store_plan_windows(core::Core& core, const std::vector<RateWindow>& windows);

// After a codex line with usage: the newest session file's rate limits (read_codex_rate_limits)
// become the codex table when the file changed within the last 600 s. Anything missing leaves the
// table as it was.
void refresh_codex_plan_windows(core::Core& core, const std::optional<CodexRateLimits>& limits);

}  // namespace pellakin::turn
