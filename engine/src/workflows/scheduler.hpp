#pragma once
// The scheduler tick: every 20 s it starts the routines that have come due under their hidden,
// limit and missed-run policies and lets waiting workflows move on; about hourly it deletes
// uploads that never became part of a message.
#include <chrono>
#include <cstdint>
#include <functional>

#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::workflows {

inline constexpr std::chrono::milliseconds tick_interval{20'000};
// The clean-up runs on every 180th pass, the first included.
inline constexpr int cleanup_every_passes = 180;
inline constexpr int64_t stale_attachment_ms = 3'600'000;

// Where the tick reads the time and how it waits between passes; tests bring their own.
struct TickClock {
  std::function<int64_t()> now_ms;
  std::function<rt::Task<void>(std::chrono::milliseconds)> sleep;
};
TickClock system_tick_clock();

// One pass over the routines due at `now_ms`. On the start-up pass every due routine counts as
// missed while the engine was not running.
void start_due_routines(core::Core& core, int64_t now_ms, bool startup);
// Deletes attachments that belong to no message and are over an hour old, with their files.
void clean_stale_attachments(core::Core& core, int64_t now_ms);

// The start-up pass, then clean-up (every 180th time), a pass and a sleep, for ever.
rt::Task<void> scheduler_tick(core::CorePtr core, TickClock clock);

}  // namespace pellakin::workflows
