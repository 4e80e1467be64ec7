#include "engine/src/runner/run_counts.hpp"

#include <algorithm>
#include <vector>

#include "engine/src/agent/usage_holds.hpp"
#include "engine/src/pipeline/hold_reason.hpp"

namespace pellakin::runner {
namespace {

uint64_t count_of(sqlite::Database& db, const char* sql) {
  auto v = db.query_value<int64_t>(sql);
  if (!v || !*v || **v < 0) return 0;
  return static_cast<uint64_t>(**v);
}

}  // namespace

RunCounts runner_run_counts(core::Core& core) {
  RunCounts counts;
  std::vector<int64_t> queued;
  core.with_db([&](sqlite::Database& db) {
    if (auto st = db.prepare("SELECT t.id FROM connector_runs r JOIN tasks t ON t.id = r.local_task_id "
                             "WHERE t.status = 'queued'")) {
      while (true) {
        auto more = st->step();
        if (!more || !*more) break;
        queued.push_back(st->int64(0));
      }
    }
    counts.agents = count_of(db, "SELECT COUNT(*) FROM connector_agents WHERE revision > 0");
    counts.running = count_of(db,
                              "SELECT COUNT(*) FROM connector_runs r JOIN tasks t ON t.id = r.local_task_id "
                              "WHERE t.status = 'running'");
  });
  if (queued.empty()) return counts;
  for (const auto& hold : agent::live_usage_holds(core)) {
    if (std::find(queued.begin(), queued.end(), hold.task_id) == queued.end()) continue;
    counts.limit = RunLimit{pipeline::usage_hold_reason(hold.reason, hold.cause), hold.resets_at};
    break;
  }
  return counts;
}

}  // namespace pellakin::runner
