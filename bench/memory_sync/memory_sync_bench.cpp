// The service's memory answer is applied under the database lock: how long the lock is held for
// an answer of 10 agents x 200 items (half edits of existing memories, half new ones) on a
// database of 20,000 memories, p50 and p90 over 20 runs, and the request built before it.
// Prints one table; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/src/connector_sync/memory_sync.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"
#include "bench/fresh_core.hpp"
#include "bench/timing.hpp"

namespace {

using namespace pellakin;
using bench::bench_clock;
using bench::ms_since;
using bench::percentile;

constexpr int bench_agents = 10;
constexpr int memories_per_agent = 2'000;
constexpr int items_per_agent = 200;
constexpr int runs = 20;

bool fill(sqlite::Database& db) {
  if (!db.exec("BEGIN")) return false;
  for (int a = 0; a < bench_agents; ++a) {
    const std::string id = fmt::format("agent-{}", a);
    if (!db.execute("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                    "VALUES (?1, ?1, 'claude', '/w', 0, 'idle', 0)",
                    id))
      return false;
    if (!db.execute("INSERT INTO connector_agents (remote_id, local_id, revision, updated_at) VALUES (?1, ?2, 1, 0)",
                    fmt::format("remote-{}", a), id))
      return false;
    for (int m = 0; m < memories_per_agent; ++m) {
      if (!db.execute("INSERT INTO memories (agent_id, text, inclusion, origin, created_at, updated_at, synced_at, remote_id) "
                      "VALUES (?1, ?2, 'searchable', 'manual', 1, 1, 1, ?3)",
                      id, fmt::format("memory {} of {}: something worth keeping", m, id), fmt::format("m-{}-{}", a, m)))
        return false;
    }
  }
  return bool(db.exec("COMMIT"));
}

Json answer_for_run(int run) {
  Json agents = Json::array();
  for (int a = 0; a < bench_agents; ++a) {
    Json items = Json::array();
    for (int i = 0; i < items_per_agent; ++i) {
      const bool edit = i % 2 == 0;
      const std::string id = edit ? fmt::format("m-{}-{}", a, (run * 100 + i) % memories_per_agent)
                                  : fmt::format("new-{}-{}-{}", run, a, i);
      items.push_back({{"id", id},
                       {"text", fmt::format(" text {} of run {} ", i, run)},
                       {"inclusion", "essential"},
                       {"origin", "automatic"},
                       {"updated_at_ms", 1'000 + run},
                       {"deleted", false}});
    }
    agents.push_back({{"id", fmt::format("remote-{}", a)}, {"items", std::move(items)}, {"cursor", run}, {"more", false}});
  }
  return Json{{"agents", std::move(agents)}};
}

}  // namespace

int main() {
  testing::TempDir dir;
  auto core = bench::open_fresh_core(dir.path());
  if (!core) return 1;
  if (!fill(core->db)) {
    std::fprintf(stderr, "error: %s\n", core->db.last_error().message.c_str());
    return 1;
  }
  std::vector<double> held, built;
  for (int run = 0; run < runs; ++run) {
    Json answer = answer_for_run(run);
    auto request = core->with_db([&](sqlite::Database& d) {
      auto start = bench_clock::now();
      auto r = connector::build_memory_push(d);
      built.push_back(ms_since(start));
      return r;
    });
    if (!request) return 1;
    auto applied = core->with_db([&](sqlite::Database& d) {
      auto start = bench_clock::now();
      auto r = connector::sync_memories(d, request->push, answer);
      held.push_back(ms_since(start));
      return r;
    });
    if (!applied) {
      std::fprintf(stderr, "error: %s\n", applied.error().message.c_str());
      return 1;
    }
  }
  std::printf("%-52s %10s\n", "measure", "value");
  std::printf("%-52s %10.2f\n", "memory answer 10x200 on 20k memories, lock p50 (ms)", percentile(held, 0.50));
  std::printf("%-52s %10.2f\n", "  p90 (ms)", percentile(held, 0.90));
  std::printf("%-52s %10.2f\n", "memory request of 10 agents, lock p50 (ms)", percentile(built, 0.50));
  return 0;
}
