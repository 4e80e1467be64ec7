// Search holds the database lock for its whole scan: how long one scan of 100,000 messages for a
// rare word takes, what that does to get_settings calls made meanwhile, and the sqlite3
// program's LIKE scan of the same file for comparison. Prints one table; asserts nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/dispatch/dispatcher.hpp"
#include "bench/fresh_core.hpp"
#include "bench/timing.hpp"

namespace {

using namespace pellakin;
using bench::bench_clock;
using bench::ms_since;
using bench::percentile;

const char* const words[] = {"build", "deploy", "review", "the", "tests", "failed", "again", "please",
                             "check", "logs", "branch", "merge", "server", "ready", "done", "hello"};

// The command as the remote dispatcher runs it.
Result<std::string> bench_call(const core::CorePtr& core, const std::string& name, const std::string& args) {
  return rt::block_on(dispatch::call_command(dispatch::CommandContext{core, nullptr}, name, json::parse(args).value()));
}

bool bench_exec(core::Core& core, const std::string& sql) {
  auto r = core.db.exec(sql);
  if (!r) std::fprintf(stderr, "error: %s\n", r.error().message.c_str());
  return bool(r);
}

}  // namespace

int main() {
  testing::TempDir dir;
  auto core = bench::open_fresh_core(dir.path());
  if (!core) return 1;
  for (int a = 0; a < 20; ++a) {
    if (!core->db.execute("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                          "VALUES (?1, ?2, 'claude', '/w', 0, 'idle', ?3)",
                          "agent-" + std::to_string(a), "Agent " + std::to_string(a), int64_t{a})) {
      return 1;
    }
  }
  if (!bench_exec(*core, "BEGIN")) return 1;
  uint32_t seed = 7;
  for (int i = 0; i < 100'000; ++i) {
    std::string content;
    for (int w = 0; w < 24; ++w) {
      seed = seed * 1664525u + 1013904223u;
      content += words[(seed >> 16) % 16];
      content += ' ';
    }
    if (i % 33'000 == 0) content += "Zephyrquartz";
    if (!core->db.execute("INSERT INTO messages (agent_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)",
                          "agent-" + std::to_string(i % 20), i % 7 == 0 ? "tool" : "user", content, int64_t{i})) {
      return 1;
    }
  }
  if (!bench_exec(*core, "COMMIT")) return 1;

  const std::string args = R"({"query":"zephyrquartz","scope":"messages"})";
  (void)bench_call(core, "search", args);  // warm the page cache

  std::atomic<bool> searching{true};
  std::vector<double> waits;
  std::thread settings([&] {
    while (searching.load()) {
      auto start = bench_clock::now();
      (void)bench_call(core, "get_settings", "{}");
      waits.push_back(ms_since(start));
    }
  });
  auto start = bench_clock::now();
  auto hits = bench_call(core, "search", args);
  const double search_ms = ms_since(start);
  searching = false;
  settings.join();

  const std::string sql =
      "SELECT id, agent_id, content, thread_id FROM messages WHERE role != 'tool' AND (thread_id IS NULL OR "
      "thread_id NOT IN (SELECT id FROM threads WHERE channel_id IS NOT NULL OR hidden = 1)) AND content LIKE "
      "'%zephyrquartz%' ORDER BY id DESC LIMIT 50;";
  process::Command cli("sqlite3");
  cli.args({(dir / std::string(db::DATABASE_FILE)).string(), sql});
  auto cli_start = bench_clock::now();
  auto cli_out = process::run(std::move(cli));
  const double cli_ms = ms_since(cli_start);

  const auto found = hits ? json::parse(*hits).value_or(Json::array()).size() : 0u;
  std::printf("%-44s %10s\n", "measure", "value");
  std::printf("%-44s %10.1f\n", "search scope messages, 100k rows (ms)", search_ms);
  std::printf("%-44s %10zu\n", "  hits", found);
  std::printf("%-44s %10zu\n", "get_settings calls during the search", waits.size());
  std::printf("%-44s %10.2f\n", "  p50 (ms)", percentile(waits, 0.50));
  std::printf("%-44s %10.2f\n", "  p99 (ms)", percentile(waits, 0.99));
  std::printf("%-44s %10.1f\n", "sqlite3 LIKE scan, same file (ms, process)", cli_ms);
  std::printf("%-44s %10s\n", "  sqlite3 ran", cli_out && cli_out->status.success() ? "yes" : "no");
  return 0;
}
