#include "engine/src/computer/tool_states.hpp"

#include <limits>

namespace pellakin::computer {

ToolStates& tool_states(core::Core& core) {
  auto& slot = core.computer;
  std::call_once(slot.tool_states_once, [&] { slot.tool_states = std::make_shared<ToolStates>(); });
  return *slot.tool_states;
}

std::shared_ptr<async::AsyncLock> agent_serial_lock(core::Core& core, std::string_view agent_id) {
  return tool_states(core).serial.with([&](auto& map) {
    auto it = map.find(agent_id);
    if (it == map.end()) it = map.emplace(std::string(agent_id), std::make_shared<async::AsyncLock>()).first;
    return it->second;
  });
}

void move_state_to_task(AgentComputerState& state, int64_t task) {
  AgentComputerState fresh;
  fresh.task = task;
  fresh.stopped = state.stopped && state.stopped_task == task;
  fresh.stopped_task = state.stopped_task;
  fresh.snapshot_counter = state.snapshot_counter;
  fresh.last_reply_at = state.last_reply_at;
  fresh.idle_before_ms = state.idle_before_ms;
  state = std::move(fresh);
}

uint64_t elapsed_ms(Instant since, Instant now) {
  if (now <= since) return 0;
  auto d = now - since;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return static_cast<uint64_t>(ms);
}

}  // namespace pellakin::computer
