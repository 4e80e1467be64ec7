#include "engine/src/workflows/workflow_senders.hpp"

#include <bit>

#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/approvals/wall.hpp"

namespace pellakin::workflows {
namespace {

// The task of the agent step whose answer the key gives: {{prev}} is the run's last agent step's
// answer, {{steps.<node>}} that node's latest step's (an agent step's only where it has a task).
std::optional<int64_t> piped_task(sqlite::Database& db, int64_t run_id, std::string_view key) {
  auto task = key == "prev"
                  ? db.query_value<int64_t>("SELECT task_id FROM workflow_steps WHERE run_id = ?1 AND status = 'done' "
                                            "AND task_id IS NOT NULL ORDER BY id DESC LIMIT 1",
                                            run_id)
              : key.starts_with("steps.")
                  ? db.query_value<int64_t>(
                        "SELECT task_id FROM workflow_steps WHERE run_id = ?1 AND node_id = ?2 ORDER BY id DESC LIMIT 1",
                        run_id, key.substr(6))
                  : sqlite::Result<std::optional<int64_t>>(std::nullopt);
  if (!task || !*task) return std::nullopt;
  return **task;
}

}  // namespace

std::optional<run::TaskSender> piped_sender(core::Core& core, sqlite::Database& db, const RunGraph& graph,
                                            const std::vector<std::string>& keys,
                                            const std::optional<EndedStep>& ended) {
  std::optional<run::TaskSender> out;
  for (const auto& key : keys) {
    const auto task = piped_task(db, graph.run.id, key);
    if (!task) continue;
    auto agent_id = db.query_value<std::string>("SELECT agent_id FROM tasks WHERE id = ?1", *task);
    if (!agent_id || !*agent_id) continue;
    auto agent = agent::load_agent(db, **agent_id);
    if (!agent || !*agent) continue;
    int64_t reach = approvals::start_run_reach(core, **agent);
    if (ended && ended->task_id == *task) reach &= ended->reach;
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
