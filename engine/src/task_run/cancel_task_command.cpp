#include "engine/src/task_run/cancel_task_command.hpp"

#include <vector>

#include "base/sqlite/column.hpp"
#include "engine/src/agent/stop_agent.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/goals/goal_stops.hpp"

namespace pellakin::task_run {
namespace {

bool works_the_screen(core::Core& core, const agent::Agent& agent) {
  if (agent.computer.enabled) return true;
  return core.computer.active_tasks.with([&](const auto& map) { return map.contains(agent.id); });
}

}  // namespace

Status stop_thread_run(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id) {
  if (!core::get_agent(core, agent_id)) return fail("agent not found");
  goals::stop_goals(core, agent_id, thread_id ? goals::ChatScope::one(thread_id) : goals::ChatScope::all());
  // Live turns carry no chat: the chat's runs are its running tasks.
  auto running = core.with_db([&](sqlite::Database& db) {
    return sqlite::query_column<int64_t>(
               db, "SELECT id FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND status = 'running'", agent_id,
               thread_id)
        .value_or(std::vector<int64_t>());
  });
  agent::close_live_turn_senders(core, running);
  const core::WarmProcessKey chat{std::string(agent_id), thread_id};
  core::stop_warm_processes(*core.warm_processes, [&](const core::WarmProcessKey& key) { return key == chat; });
  // A card held for the owner's word on another agent's task is no run's of this chat: it stays.
  approvals::expire_approvals(core, approvals::ApprovalFilter::of_chat_outside_workflows(std::string(agent_id), thread_id)
                                        .sparing(std::string(approvals::kHeldMessageKind)));
  return {};
}

Status stop_chat_by_owner(core::Core& core, const agent::Agent& agent, std::optional<int64_t> thread_id,
                          std::optional<int64_t> spare_task) {
  if (works_the_screen(core, agent)) {
    agent::stop_agent(core, agent.id, "chat stop", spare_task);
    approvals::expire_approvals(core, approvals::ApprovalFilter::of_agent_outside_workflows(agent.id));
    return {};
  }
  // The main chat's stop stops its run too, as a stop of any other chat does.
  return stop_thread_run(core, agent.id, thread_id);
}

Result<dispatch::BlockingJob> cancel_task_command(const dispatch::CommandContext& ctx, dispatch::AgentThreadRequest r) {
  return dispatch::BlockingJob([core = ctx.core, r = std::move(r)]() -> dispatch::CommandReply {
    auto agent = core::get_agent(*core, r.agent_id);
    if (!agent) return fail("agent not found");
    return dispatch::take_unit_reply(stop_chat_by_owner(*core, *agent, r.thread_id));
  });
}

}  // namespace pellakin::task_run
