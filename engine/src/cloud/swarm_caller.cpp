#include "engine/src/cloud/swarm_caller.hpp"

#include <filesystem>

#include "engine/src/approvals/wall.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/cloud/swarm_records.hpp"
#include "engine/src/cloud/swarm_request.hpp"
#include "engine/src/core/agents.hpp"

namespace pellakin::cloud {

bool swarm_allowed(core::Core& core, const agent::Agent& agent) {
  if (!swarm_possible(agent.coding)) return false;
  return !core.with_db([&](sqlite::Database& db) { return approvals::is_connector_agent(db, agent.id); });
}

Result<int64_t> swarm_parent_thread(core::Core& core, std::string_view agent_id, std::optional<int64_t> task_id) {
  if (!task_id) return fail(std::string(swarm_outside_run));
  auto found = core.with_db([&](sqlite::Database& db) -> Result<std::optional<std::optional<int64_t>>> {
    auto st = db.query("SELECT thread_id FROM tasks WHERE id = ?1 AND agent_id = ?2 AND status = 'running'",
                       *task_id, agent_id);
    if (!st) return fail(st.error().message);
    auto row = st->step();
    if (!row) return fail(row.error().message);
    if (!*row) return std::optional<std::optional<int64_t>>();
    return std::optional<std::optional<int64_t>>(st->opt_int64(0));
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail(std::string(swarm_outside_run));
  if (!**found) return fail(std::string(swarm_needs_worktree));
  return ***found;
}

Result<int64_t> check_swarm_caller(core::Core& core, std::string_view agent_id, std::optional<int64_t> task_id) {
  auto agent = core::get_agent(core, agent_id);
  if (!agent) return fail("agent not found");
  if (!swarm_allowed(core, *agent)) return fail(std::string(swarm_refusal));
  auto parent = swarm_parent_thread(core, agent_id, task_id);
  if (!parent) return parent;
  if (is_swarm_child(core, *parent)) return fail(std::string(swarm_job_cannot_spawn));
  return *parent;
}

Result<chat::Thread> load_agent_thread(core::Core& core, std::string_view agent_id, int64_t thread_id) {
  auto loaded = core.with_db([&](sqlite::Database& db) { return chat::load_thread(db, thread_id); });
  if (!loaded) return fail(loaded.error().message);
  const auto& thread = *loaded;
  if (!thread || thread->agent_id != agent_id || thread->archived) return fail("Unknown thread");
  auto hidden = core.with_db([&](sqlite::Database& db) { return chat::thread_hidden_or_channel(db, thread_id); });
  if (!hidden) return fail(hidden.error().message);
  if (*hidden) return fail("Unknown thread");
  return *thread;
}

Result<ThreadWorktree> require_worktree_thread(const chat::Thread& thread) {
  if (thread.workspace_state != "ready" || !thread.worktree_path || !thread.branch)
    return fail(std::string(swarm_needs_worktree));
  std::error_code ec;
  if (!std::filesystem::is_directory(*thread.worktree_path, ec)) return fail(std::string(swarm_needs_worktree));
  return ThreadWorktree{*thread.worktree_path, *thread.branch};
}

}  // namespace pellakin::cloud
