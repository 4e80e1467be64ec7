#include "engine/src/workflows/workflow_senders.hpp"

#include <bit>
#include <limits>
#include <set>
#include <variant>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/workflows/workflow_engine.hpp"

namespace pellakin::workflows {
namespace {

// The tasks of the agent steps whose answers the keys give, counting only steps before `before`:
// {{prev}} is the last agent step's answer, {{steps.<node>}} that node's latest step's. A message
// step's text holds what its own keys gave when it was sent, so its answers count in turn.
struct PipedStep {
  int64_t task_id = 0;
  std::string node_id;
};

void piped_tasks(sqlite::Database& db, const RunGraph& graph, const std::vector<std::string>& keys, int64_t before,
                 std::set<int64_t>& seen, std::vector<PipedStep>& tasks) {
  for (const auto& key : keys) {
    if (key == "prev") {
      auto st = db.query("SELECT task_id, node_id FROM workflow_steps WHERE run_id = ?1 AND status = 'done' "
                         "AND task_id IS NOT NULL AND id < ?2 ORDER BY id DESC LIMIT 1",
                         graph.run.id, before);
      if (!st) continue;
      if (auto step = st->step(); step && *step) tasks.push_back({st->int64(0), st->text(1)});
      continue;
    }
    if (!key.starts_with("steps.")) continue;
    const std::string node_id = key.substr(6);
    auto st = db.query("SELECT id, task_id FROM workflow_steps WHERE run_id = ?1 AND node_id = ?2 AND id < ?3 "
                       "ORDER BY id DESC LIMIT 1",
                       graph.run.id, node_id, before);
    if (!st) continue;
    auto step = st->step();
    if (!step || !*step) continue;
    const int64_t step_id = st->int64(0);
    if (!st->is_null(1)) {
      tasks.push_back({st->int64(1), node_id});
      continue;
    }
    if (!seen.insert(step_id).second) continue;
    for (const auto& node : graph.nodes) {
      const auto* message = std::get_if<MessageBody>(&node.body);
      if (node.id != node_id || !message) continue;
      std::vector<std::string> inner;
      (void)expand_workflow_template(db, graph, message->text, false, &inner);
      piped_tasks(db, graph, inner, step_id, seen, tasks);
    }
  }
}

}  // namespace

std::optional<run::TaskSender> piped_sender(core::Core& core, sqlite::Database& db, const RunGraph& graph,
                                            const std::vector<std::string>& keys,
                                            const std::optional<EndedStep>& ended) {
  std::set<int64_t> seen;
  std::vector<PipedStep> tasks;
  piped_tasks(db, graph, keys, std::numeric_limits<int64_t>::max(), seen, tasks);
  std::optional<run::TaskSender> out;
  for (const auto& [task, node_id] : tasks) {
    // The agent the step ran: its task's, or the node's where the agent and its tasks are gone.
    std::string agent_id;
    for (const auto& node : graph.nodes)
      if (const auto* body = std::get_if<AgentBody>(&node.body); body && node.id == node_id) agent_id = body->agent_id;
    if (auto of_task = db.query_value<std::string>("SELECT agent_id FROM tasks WHERE id = ?1", task); of_task && *of_task)
      agent_id = **of_task;
    if (agent_id.empty()) continue;
    // A removed agent's run, or one that could not be read, is taken as reaching nothing.
    auto agent = agent::load_agent(db, agent_id);
    int64_t reach = agent && *agent ? approvals::start_run_reach(core, **agent) : 0;
    if (ended && ended->task_id == task) reach &= ended->reach;
    if (reach & approvals::no_walls) continue;
    const auto grants = static_cast<uint8_t>(reach);
    // The narrowest run names the sender; the sender reaches no more than any of them.
    if (!out || std::popcount(grants) < std::popcount(out->reach)) {
      const uint8_t before = out ? out->reach : approvals::kEveryGrant;
      out = run::TaskSender{agent_id, static_cast<uint8_t>(before & grants)};
    } else {
      out->reach &= grants;
    }
  }
  return out;
}

}  // namespace pellakin::workflows
