#include "engine/src/run/usage_holds.hpp"

#include "engine/src/core/core.hpp"

namespace pellakin::run {

std::vector<core::UsageHold> snapshot_usage_holds(core::Core& core) {
  auto holds = core.usage_holds.snapshot();
  std::vector<core::UsageHold> out;
  out.reserve(holds.size());
  for (auto& [task_id, hold] : holds) out.push_back(std::move(hold));
  return out;
}

std::optional<core::UsageHold> take_usage_hold(std::map<int64_t, core::UsageHold>& holds, const std::string& agent_id) {
  for (auto it = holds.begin(); it != holds.end(); ++it) {
    if (it->second.agent_id == agent_id) {
      core::UsageHold hold = std::move(it->second);
      holds.erase(it);
      return hold;
    }
  }
  return std::nullopt;
}

}  // namespace pellakin::run
