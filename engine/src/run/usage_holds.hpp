#pragma once
// Reading and taking the usage holds of parked tasks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/core/run_registries.hpp"

namespace pellakin::core {
struct Core;
}

namespace pellakin::run {

// Copies of every hold, in task order; the registry's lock is held only while copying.
std::vector<core::UsageHold> snapshot_usage_holds(core::Core& core);

// Removes the agent's hold from the registry (the caller holds its lock) and gives it.
std::optional<core::UsageHold> take_usage_hold(std::map<int64_t, core::UsageHold>& holds, const std::string& agent_id);

}  // namespace pellakin::run
