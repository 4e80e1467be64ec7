#include "engine/src/workflows/workflow_senders.hpp"

#include <bit>
#include <limits>
#include <set>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/workflows/workflow_engine.hpp"

namespace pellakin::workflows {
namespace {

// The tasks of the agent steps whose answers the keys give, counting only steps before `before`:
// {{prev}} is the last agent step's answer, {{steps.<node>}} that node's latest step's. A message
// step's text holds what its own keys gave when it was sent, so its answers count in turn.
void piped_tasks(sqlite::Database& db, const RunGraph& graph, const std::vector<std::string>& keys, int64_t before,
                 std::set<int64_t>& seen, std::vector<int64_t>& tasks) {
  for (const auto& key : keys) {
    if (key == "prev") {
      auto task = db.query_value<int64_t>("SELECT task_id FROM workflow_steps WHERE run_id = ?1 AND status = 'done' "
                                          "AND task_id IS NOT NULL AND id < ?2 ORDER BY id DESC LIMIT 1",
                                          graph.run.id, before);
      if (task && *task) tasks.push_back(**task);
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
      tasks.push_back(st->int64(1));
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
  std::vector<int64_t> tasks;
  piped_tasks(db, graph, keys, std::numeric_limits<int64_t>::max(), seen, tasks);
  std::optional<run::TaskSender> out;
  for (const int64_t task : tasks) {
    auto agent_id = db.query_value<std::string>("SELECT agent_id FROM tasks WHERE id = ?1", task);
    if (!agent_id || !*agent_id) continue;
    auto agent = agent::load_agent(db, **agent_id);
    if (!agent || !*agent) continue;
    int64_t reach = approvals::start_run_reach(core, **agent);
    if (ended && ended->task_id == task) reach &= ended->reach;
    if (reach & approvals::no_walls) continue;
    const auto grants = static_cast<uint8_t>(reach);
    // The narrowest run names the sender; the sender reaches no more than any of them.
    if (!out || std::popcount(grants) < std::popcount(out->reach)) {
      const uint8_t before = out ? out->reach : approvals::kEveryGrant;
      out = run::TaskSender{(*agent)->id, static_cast<uint8_t>(before & grants)};
    } else {
      out->reach &= grants;
    }
  }
  return out;
}

}  // namespace pellakin::workflows
