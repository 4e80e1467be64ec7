#pragma once
// What the modules below the goals tell them: the owner's new task in a chat, a queued task
// taken out, and an agent's stop. The goals module installs the hooks at opening; unset,
// nothing happens.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellakin::core {

struct Core;

struct GoalHooks {
  // The owner's task was queued into the chat (the chat's running goal gives way).
  void (*owner_task_queued)(Core&, std::string_view agent_id, std::optional<int64_t> thread_id, int64_t task_id) =
      nullptr;
  // A queued task was cancelled; `goal_turn` when its source was "goal".
  void (*queued_task_cancelled)(Core&, std::string_view agent_id, std::optional<int64_t> thread_id, int64_t task_id,
                                bool goal_turn) = nullptr;
  // The agent is stopped in every chat.
  void (*agent_stopped)(Core&, std::string_view agent_id) = nullptr;
};

void set_goal_hooks(const GoalHooks& hooks);

void report_owner_task_queued(Core& core, std::string_view agent_id, std::optional<int64_t> thread_id, int64_t task_id);
void report_queued_task_cancelled(Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                                  int64_t task_id, bool goal_turn);
void report_agent_stopped(Core& core, std::string_view agent_id);

}  // namespace pellakin::core
