#include "engine/src/computer/stop_checks.hpp"

#include <fmt/format.h>

#include "base/rt/runtime.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/tool_states.hpp"

namespace pellakin::computer {

std::optional<std::string> computer_stopped_message(core::Core& core, std::string_view agent_id, int64_t task_id) {
  bool stopped = with_agent_state(core, agent_id, [&](AgentComputerState& s) {
    if (s.task != task_id) move_state_to_task(s, task_id);
    return s.stopped && s.stopped_task == task_id;
  });
  if (stopped || computer_stop_window_active(core, agent_id)) return std::string(kStoppedByUser);
  return std::nullopt;
}

bool computer_stop_window_active(core::Core& core, std::string_view agent_id) {
  auto& stops = core.computer.stops;
  const auto now = core::ComputerStops::Clock::now();
  bool all = stops.all_until.with([&](const auto& until) { return until && now < *until; });
  if (all) return true;
  return stops.agent_until.with([&](const auto& map) {
    auto it = map.find(std::string(agent_id));
    return it != map.end() && now < it->second;
  });
}

std::string refused_message(std::string_view reason) {
  std::string_view r = text::trim(reason);
  while (!r.empty() && r.back() == '.') r.remove_suffix(1);
  return fmt::format("Refused: {}", text::trim(r));
}

bool is_service_run_task(core::Core& core, int64_t task_id) {
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  return logs->by_task.contains(task_id);
}

std::optional<std::pair<uint64_t, uint32_t>> service_run_computer_limits(core::Core& core, int64_t task_id) {
  auto logs = core.computer.run_logs;
  std::lock_guard lock(logs->mutex);
  auto it = logs->by_task.find(task_id);
  if (it == logs->by_task.end()) return std::nullopt;
  return std::make_pair(it->second.max_seconds, it->second.max_actions);
}

agent::AgentComputer granted_run_computer_settings(bool enabled, uint32_t max_actions) {
  agent::AgentComputer c;
  c.enabled = enabled;
  c.mode = "smart";
  c.allow_apps.clear();
  c.max_steps = max_actions;
  c.voice_confirm = false;
  c.show_cursor = false;
  c.physical_input = true;
  c.yield_to_user = true;
  c.decision_assist = false;
  return c;
}

void stop_agents_computer_use(core::Core& core, const std::vector<std::pair<std::string, std::optional<int64_t>>>& agents) {
  for (const auto& [id, task] : agents) {
    with_agent_state(core, id, [&](AgentComputerState& s) {
      s.stop_flag->store(true);
      if (!task) return;
      s.stopped = true;
      s.stopped_task = *task;
    });
  }
  // A stop may come in the middle of a drag: the buttons are let go in the background.
  if (auto backend = core.computer.backend) rt::submit_blocking([backend] { backend->release_held_buttons(); });
}

}  // namespace pellakin::computer
