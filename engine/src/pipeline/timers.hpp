#pragma once
// One-shot tasks that act at a wall-clock time: the end of a backup-model period (and, through
// pipeline/usage_hold, of a usage hold). They never repeat and are never cancelled; each checks
// that its object is still current before it acts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::pipeline {

// Completes once the wall clock reads `until_ms` (at once when it is past). Sleeps in slices of at
// most 60 s and reads the clock again after each, so a machine sleep or a clock change does not
// make it late.
rt::Task<void> sleep_until_ms(int64_t until_ms);

// The backup switch's timer: at `end_ms` hands the agent back to its own model through
// `return_to_own_model` (the run engine's, which checks the agent's state itself).
using ReturnToOwnModel = std::function<void(const core::CorePtr&, const std::string& agent_id)>;
rt::Task<void> restore_model_after(core::CorePtr core, std::string agent_id, int64_t end_ms, ReturnToOwnModel return_to_own_model);

}  // namespace pellakin::pipeline
