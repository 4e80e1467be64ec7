#include "engine/src/agent/stop_agent.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "base/sqlite/column.hpp"
#include "engine/src/agent/cancel_queued.hpp"
#include "engine/src/agent/session_cleanup.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/computer/action_log.hpp"
#include "engine/src/computer/stop_checks.hpp"
#include "engine/src/computer/tool_entry.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/goal_hooks.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::agent {

std::optional<int64_t> newest_running_task(core::Core& core, std::string_view agent_id) {
  auto running = computer::newest_running_task_of(core, agent_id);
  if (!running) return std::nullopt;
  return running->first;
}

void close_live_turn_senders(core::Core& core, const std::vector<int64_t>& task_ids) {
  std::vector<core::OneShotSender<Json>> signals;
  core.live_turns.with([&](auto& map) {
    for (int64_t id : task_ids) {
      auto it = map.find(id);
      if (it != map.end() && it->second.signal) signals.push_back(std::move(*std::exchange(it->second.signal, std::nullopt)));
    }
  });
  // Closed outside the lock: closing a sender tells its turn to stop.
  signals.clear();
}

Status halt_agent_waits(core::Core& core, std::string_view agent_id) {
  if (!core::get_agent(core, agent_id)) return fail("agent not found");
  core::report_agent_stopped(core, agent_id);
  // The live turns are keyed by task: those of the agent's running tasks are told to stop.
  auto running = core.with_db([&](sqlite::Database& db) {
    return sqlite::query_column<int64_t>(db, "SELECT id FROM tasks WHERE agent_id = ?1 AND status = 'running'", agent_id)
        .value_or(std::vector<int64_t>());
  });
  close_live_turn_senders(core, running);
  kill_agent_warm_processes(core, agent_id);
  approvals::expire_approvals(core, approvals::ApprovalFilter::of_agent_outside_workflows(std::string(agent_id)));
  return {};
}

Status stop_agent_work(core::Core& core, std::string_view agent_id) {
  if (auto halted = halt_agent_waits(core, agent_id); !halted) return halted;
  // Run children are keyed by agent, chat and task: the agent's key prefix finds them all.
  run::end_agent_children(core, agent_id);
  return {};
}

int64_t stop_all_agents(core::Core& core) {
  std::vector<int64_t> live;
  core.live_turns.with([&](const auto& map) {
    for (const auto& [task_id, turn] : map)
      if (turn.signal) live.push_back(task_id);
  });
  // Live turns are keyed by task; their agents come from the tasks' rows.
  std::set<std::string> agents;
  core.with_db([&](sqlite::Database& db) {
    for (int64_t task_id : live) {
      auto agent = db.query_value<std::string>("SELECT agent_id FROM tasks WHERE id = ?1", task_id);
      if (agent && *agent) agents.insert(**agent);
    }
  });
  int64_t stopped = 0;
  for (const auto& id : agents)
    if (stop_agent_work(core, id)) ++stopped;
  return stopped;
}

void stop_agent(core::Core& core, const std::optional<std::string>& agent_id, std::string_view reason,
                std::optional<int64_t> spare) {
  auto& stops = core.computer.stops;
  const auto until = core::ComputerStops::Clock::now() + stops.window;
  std::vector<std::string> agents;
  if (agent_id) {
    stops.agent_until.with([&](auto& map) { map[*agent_id] = until; });
    stops.generation.fetch_add(1);
    agents.push_back(*agent_id);
  } else {
    stops.all_until.with([&](auto& v) { v = until; });
    stops.generation.fetch_add(1);
    std::set<std::string> all = core.computer.agents.snapshot();
    core.computer.active_tasks.with([&](auto& map) {
      for (const auto& [id, tasks] : map) all.insert(id);
    });
    if (auto followed = core.assistant.agent.snapshot()) all.insert(*followed);
    agents.assign(all.begin(), all.end());  // a std::set is already in byte order
  }

  std::vector<std::pair<std::string, std::optional<int64_t>>> computer_stops;
  for (const auto& id : agents) {
    auto task = newest_running_task(core, id);
    computer_stops.emplace_back(id, task);
    (void)halt_agent_waits(core, id);
    auto pgid = core.one_shot_children.with([&](auto& map) -> std::optional<pid_t> {
      auto it = map.find(id);
      if (it == map.end()) return std::nullopt;
      return it->second;
    });
    if (pgid && *pgid > 1) (void)process::kill_process_group(*pgid);
    cancel_agent_queued_tasks(core, id, spare);
    if (agent_id) core::release_computer_owner(core, id);
    computer::ComputerLogEntry entry{id, task, "control", "stop", "", "stopped", std::string(reason)};
    computer::write_computer_log(core, entry);
  }
  computer::stop_agents_computer_use(core, computer_stops);
  if (!agent_id) {
    if (auto owner = core.computer.owner.snapshot()) core::release_computer_owner(core, *owner);
  }
  // What the assistant still hears or says is of the work just stopped.
  if (auto assistant = core.assistant.task.snapshot()) assistant->silence();
}

Result<dispatch::BlockingJob> computer_stop_command(const dispatch::CommandContext& ctx, dispatch::AgentRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, id = std::move(r.agent_id)]() -> dispatch::CommandReply {
    if (!core::get_agent(*core, id)) return fail("agent not found");
    stop_agent(*core, id, "button");
    return dispatch::unit_json();
  });
}

Result<dispatch::BlockingJob> stop_all_agents_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core]() -> dispatch::CommandReply {
    return json::write(Json(stop_all_agents(*core)));
  });
}

}  // namespace pellakin::agent
