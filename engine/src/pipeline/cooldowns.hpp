#pragma once
// The cool-down table of (provider, model) pairs that failed with a usage limit or an overload.
// It lives in the engine state for the life of the process; an entry whose time has passed is
// simply inactive.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/limit_signal.hpp"

namespace pellakin::pipeline {

inline constexpr int64_t cooldown_after_reset_ms = 30'000;
inline constexpr int64_t cooldown_usage_limit_ms = 900'000;  // 15 minutes
inline constexpr int64_t cooldown_overload_ms = 600'000;     // 10 minutes
inline constexpr int64_t reset_horizon_ms = 3'456'000'000;   // 40 days

// Until when a pair rests after a failure: the reset time the failure named plus 30 s when it
// lies in the future and at most 40 days ahead; otherwise now plus 15 minutes for a usage limit,
// 10 minutes for an overload (or anything else).
int64_t cooldown_until(LimitSignal signal, std::optional<int64_t> reset_at_ms, int64_t now_ms);

// Writes (replaces) the pair's entry.
void enter_cooldown(core::Core& core, std::string_view provider, std::string_view model, int64_t until_ms);

// True while the table holds a time in the future for exactly this pair.
bool cooldown_active(core::Core& core, std::string_view provider, std::string_view model);

}  // namespace pellakin::pipeline
