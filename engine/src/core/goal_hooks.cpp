#include "engine/src/core/goal_hooks.hpp"

#include <atomic>

namespace pellakin::core {
namespace {

std::atomic<decltype(GoalHooks::owner_task_queued)> owner_task_queued_hook{nullptr};
std::atomic<decltype(GoalHooks::queued_task_cancelled)> queued_task_cancelled_hook{nullptr};
std::atomic<decltype(GoalHooks::agent_stopped)> agent_stopped_hook{nullptr};

}  // namespace

void set_goal_hooks(const GoalHooks& hooks) {
  owner_task_queued_hook.store(hooks.owner_task_queued);
  queued_task_cancelled_hook.store(hooks.queued_task_cancelled);
  agent_stopped_hook.store(hooks.agent_stopped);
}

void report_owner_task_queued(Core& core, std::string_view agent_id, std::optional<int64_t> thread_id, int64_t task_id) {
  if (auto hook = owner_task_queued_hook.load()) hook(core, agent_id, thread_id, task_id);
}

void report_queued_task_cancelled(Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                                  int64_t task_id, bool goal_turn) {
  if (auto hook = queued_task_cancelled_hook.load()) hook(core, agent_id, thread_id, task_id, goal_turn);
}

void report_agent_stopped(Core& core, std::string_view agent_id) {
  if (auto hook = agent_stopped_hook.load()) hook(core, agent_id);
}

}  // namespace pellakin::core
