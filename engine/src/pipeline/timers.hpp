#pragma once
// One-shot tasks that act at a wall-clock time: the end of a backup-model period and the release
// of a usage hold. They never repeat and are never cancelled; each checks that its object is still
// current before it acts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/src/core/core.hpp"
#include "engine/src/rt/runtime.hpp"

namespace pellakin::pipeline {

// Completes once the wall clock reads `until_ms` (at once when it is past). Sleeps in slices of at
// most 60 s and reads the clock again after each, so a machine sleep or a clock change does not
// make it late.
rt::Task<void> sleep_until_ms(int64_t until_ms);

// The backup switch's timer: at `end_ms` hands the agent back to its own model through
// `return_to_own_model` (the run engine's, which checks the agent's state itself).
using ReturnToOwnModel = std::function<void(const core::CorePtr&, const std::string& agent_id)>;
rt::Task<void> restore_model_after(core::CorePtr core, std::string agent_id, int64_t end_ms, ReturnToOwnModel return_to_own_model);

// The hold's identity is its task id and its time: a newer hold (another task) or an extended one
// (a later time) makes an older timer harmless.
rt::Task<void> release_hold_after(core::CorePtr core, std::string agent_id, int64_t task_id,
                                  std::optional<int64_t> hold_until, int64_t end_ms);

// Removes the agent's hold when it is still the one the timer was started for, then publishes the
// live holds and wakes the agent's run loop; otherwise does nothing and publishes nothing.
// Returns whether it released the hold.
bool release_usage_hold(core::Core& core, const std::string& agent_id, int64_t task_id, std::optional<int64_t> hold_until);

}  // namespace pellakin::pipeline
