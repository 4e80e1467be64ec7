// Opening the engine database: a fresh file migrated through every script, an already current
// file, and a large file of the first schema version (10,000 tasks, 50,000 messages).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/sqlite/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/db/migrations.hpp"
#include "engine/src/db/open.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pellakin;

void remove_database(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", ".bak-v1"}) fs::remove(path.string() + suffix);
}

void open_or_fail(benchmark::State& state, const fs::path& path) {
  auto db = db::open_database(path);
  if (!db) state.SkipWithError(db.error().message.c_str());
}

void BM_CreateFresh(benchmark::State& state) {
  testing::TempDir dir;
  const fs::path path = dir / "pellakin.sqlite3";
  for (auto _ : state) {
    open_or_fail(state, path);
    state.PauseTiming();
    remove_database(path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateFresh)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OpenCurrent(benchmark::State& state) {
  testing::TempDir dir;
  const fs::path path = dir / "pellakin.sqlite3";
  open_or_fail(state, path);
  for (auto _ : state) open_or_fail(state, path);
}
BENCHMARK(BM_OpenCurrent)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A version-1 file: 20 agents, 10,000 tasks (100 still queued) and 50,000 messages.
bool write_version_1(const fs::path& path) {
  auto db = sqlite::Database::open(path);
  if (!db || !db->exec("PRAGMA foreign_keys = 1") || !db::run_migrations(*db, 0, 1)) return false;
  if (!db->exec("BEGIN")) return false;
  for (int a = 0; a < 20; ++a) {
    if (!db->execute("INSERT INTO agents (id, name, provider, model, workspace, full_access, status, created_at) "
                     "VALUES (?1, ?2, 'claude', 'sonnet', '/w', ?3, 'idle', ?4)",
                     "agent-" + std::to_string(a), "Agent " + std::to_string(a), a % 2, int64_t{1000 + a})) {
      return false;
    }
  }
  auto message = db->prepare("INSERT INTO messages (agent_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)");
  auto task = db->prepare("INSERT INTO tasks (agent_id, prompt, status, created_at) VALUES (?1, ?2, ?3, ?4)");
  if (!message || !task) return false;
  for (int i = 0; i < 50000; ++i) {
    std::string agent = "agent-" + std::to_string(i % 20);
    bool user = i % 2 == 0;
    std::string content = user ? "please do step " + std::to_string(i / 2) : "done with step " + std::to_string(i / 2);
    message->reset();
    if (!message->bind_all(agent, user ? "user" : "assistant", content, int64_t{10000 + i}) || !message->run()) {
      return false;
    }
    if (user && i / 2 < 10000) {
      task->reset();
      const char* status = (i / 2) % 100 == 0 ? "queued" : "done";
      if (!task->bind_all(agent, content, status, int64_t{10000 + i + 1}) || !task->run()) return false;
    }
  }
  return db->exec("COMMIT").has_value();
}

void BM_MigrateLargeVersion1(benchmark::State& state) {
  testing::TempDir dir;
  const fs::path original = dir / "v1.sqlite3";
  const fs::path path = dir / "pellakin.sqlite3";
  if (!write_version_1(original)) {
    state.SkipWithError("could not build the version-1 file");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    remove_database(path);
    fs::copy_file(original, path);
    state.ResumeTiming();
    open_or_fail(state, path);
  }
}
BENCHMARK(BM_MigrateLargeVersion1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
