#pragma once
// The engine's hourly clean-up: stale worktrees, old task checkpoints, and checkpoint refs whose
// task no longer needs them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::workspace {

// One pass; skipped whole when no agent has coding on. Best effort, silent.
rt::Task<void> checkpoint_cleanup_pass(core::CorePtr core);

// `first` after start, then every `every` after the previous pass ended, for ever.
rt::Task<void> checkpoint_cleanup_task(core::CorePtr core, std::chrono::seconds first, std::chrono::seconds every);

}  // namespace pellakin::workspace
