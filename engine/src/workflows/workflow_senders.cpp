#include "engine/src/workflows/workflow_senders.hpp"

#include <bit>
#include <limits>
#include <set>
#include <variant>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/approvals/folder_reach.hpp"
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
  std::optional<int64_t> ended_reach;
};

void piped_tasks(sqlite::Database& db, const RunGraph& graph, const std::vector<std::string>& keys, int64_t before,
                 std::set<int64_t>& seen, std::vector<PipedStep>& tasks) {
  for (const auto& key : keys) {
    if (key == "prev") {
      auto st = db.query("SELECT task_id, node_id, ended_reach FROM workflow_steps WHERE run_id = ?1 AND "
                         "status = 'done' AND task_id IS NOT NULL AND id < ?2 ORDER BY id DESC LIMIT 1",
                         graph.run.id, before);
      if (!st) continue;
      if (auto step = st->step(); step && *step) tasks.push_back({st->int64(0), st->text(1), st->opt_int64(2)});
      continue;
    }
    if (!key.starts_with("steps.")) continue;
    const std::string node_id = key.substr(6);
    auto st = db.query("SELECT id, task_id, ended_reach FROM workflow_steps WHERE run_id = ?1 AND node_id = ?2 AND "
                       "id < ?3 ORDER BY id DESC LIMIT 1",
                       graph.run.id, node_id, before);
    if (!st) continue;
    auto step = st->step();
    if (!step || !*step) continue;
    const int64_t step_id = st->int64(0);
    if (!st->is_null(1)) {
      tasks.push_back({st->int64(1), node_id, st->opt_int64(2)});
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

// A walled run whose answer the text takes: its agent (none where removed) and what it reached.
struct Source {
  std::string agent_id;
  std::optional<agent::Agent> agent;
  uint8_t grants = 0;
};

std::vector<Source> walled_sources(core::Core& core, sqlite::Database& db, const RunGraph& graph,
                                   const std::vector<PipedStep>& steps) {
  std::vector<Source> out;
  for (const auto& [task, node_id, ended_reach] : steps) {
    // The agent the step ran: its task's, or the node's where the agent and its tasks are gone.
    std::string agent_id;
    for (const auto& node : graph.nodes)
      if (const auto* body = std::get_if<AgentBody>(&node.body); body && node.id == node_id) agent_id = body->agent_id;
    if (auto of_task = db.query_value<std::string>("SELECT agent_id FROM tasks WHERE id = ?1", task); of_task && *of_task)
      agent_id = **of_task;
    if (agent_id.empty()) continue;
    auto loaded = agent::load_agent(db, agent_id);
    std::optional<agent::Agent> agent;
    if (loaded && *loaded) agent = std::move(**loaded);
    // A step that ended before its run's reach was kept: its agent's now, a removed agent's (or
    // one that could not be read) as reaching nothing.
    const int64_t reach = ended_reach ? *ended_reach : agent ? approvals::start_run_reach(core, *agent) : 0;
    if (reach & approvals::no_walls) continue;
    out.push_back({std::move(agent_id), std::move(agent), static_cast<uint8_t>(reach)});
  }
  return out;
}

}  // namespace

std::optional<run::TaskSender> piped_sender(core::Core& core, sqlite::Database& db, const RunGraph& graph,
                                            const std::vector<std::string>& keys, std::string_view receiver_id) {
  std::set<int64_t> seen;
  std::vector<PipedStep> steps;
  piped_tasks(db, graph, keys, std::numeric_limits<int64_t>::max(), seen, steps);
  const std::vector<Source> sources = walled_sources(core, db, graph, steps);
  if (sources.empty()) return std::nullopt;
  uint8_t reach = approvals::kEveryGrant;
  const Source* narrowest = nullptr;
  for (const auto& s : sources) {
    reach &= s.grants;
    if (!narrowest || std::popcount(s.grants) < std::popcount(narrowest->grants)) narrowest = &s;
  }
  // The receiver's folders are judged against the sender's alone, so a run walled in folders
  // that do not hold them is the one named: the narrowest of those, if any.
  const Source* named = narrowest;
  auto receiver = agent::load_agent(db, receiver_id);
  if (receiver && *receiver && !(reach & approvals::other_folders)) {
    const bool writes_home = reach & approvals::writes_home;
    const Source* outside = nullptr;
    for (const auto& s : sources) {
      if (s.agent_id == receiver_id || (s.grants & approvals::other_folders)) continue;
      if (s.agent && approvals::folders_within(db, *s.agent, writes_home, **receiver)) continue;
      if (!outside || std::popcount(s.grants) < std::popcount(outside->grants)) outside = &s;
    }
    if (outside) named = outside;
  }
  return run::TaskSender{named->agent_id, reach};
}

}  // namespace pellakin::workflows
