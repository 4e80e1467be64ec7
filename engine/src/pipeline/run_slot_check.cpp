#include "engine/src/pipeline/run_slot_check.hpp"

#include <fmt/format.h>

#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/usage_hold.hpp"

namespace pellakin::pipeline {
std::string workspace_key(std::string_view alias) {
  return fmt::format("CASE WHEN {0}.workspace_state = 'ready' AND {0}.worktree_path IS NOT NULL THEN {0}.worktree_path END",
                     alias);
}

int64_t parallel_slots(bool coding_enabled, int64_t parallel_runs) {
  if (!coding_enabled) return 1;
  return std::clamp<int64_t>(parallel_runs, 1, 6);
}

SlotAnswer run_slot_check(core::Core& core, std::string_view agent_id,
                          const std::function<void(std::string_view agent_id)>& cancel_queued) {
  std::string id(agent_id);
  if (has_live_usage_hold(core, agent_id)) return {false, 1};
  if (core.stopping_agents.with([&](const auto& set) { return set.contains(id); })) {
    if (cancel_queued) cancel_queued(agent_id);
    return {false, 1};
  }
  auto facts = core::get_agent_run_facts(core, agent_id);
  if (!facts) return {true, 1};
  return {true, parallel_slots(facts->coding.enabled, facts->coding.parallel_runs)};
}

std::string next_queued_task_sql() {
  return fmt::format(
      "SELECT t.id FROM tasks t LEFT JOIN threads q ON q.id = t.thread_id "
      "WHERE t.agent_id = ?1 AND t.status = 'queued' AND t.held_for IS NULL "
      "AND (SELECT COUNT(*) FROM tasks WHERE agent_id = ?1 AND status = 'running') < ?2 "
      "AND NOT EXISTS (SELECT 1 FROM tasks u LEFT JOIN threads r ON r.id = u.thread_id "
      "WHERE u.agent_id = ?1 AND u.status = 'running' AND ({}) IS ({})) "
      "ORDER BY t.queue_order, t.id LIMIT 1",
      workspace_key("r"), workspace_key("q"));
}

}  // namespace pellakin::pipeline
