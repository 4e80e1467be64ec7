// Deleting an agent with 100,000 messages and 10,000 tasks through `delete_agent`, with the
// longest wait of a `get_settings` asked meanwhile from another thread, beside plain SQLite
// deleting the same agent row (foreign keys on) on a copy of the same file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/dispatch/dispatcher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pellakin;

const std::string kAgent = "0123abcd-0000-4000-8000-000000000001";
const std::string kOther = "4567cdef-0000-4000-8000-000000000002";

// Two agents of the same size, so the deletion works inside a file that keeps half its rows.
struct Fixture {
  testing::TempDir dir;
  fs::path source = dir / "source.sqlite3";
  Fixture() {
    auto db = db::open_database(source).value();
    auto tx = sqlite::Transaction::immediate(db).value();
    for (const auto& id : {kAgent, kOther}) {
      (void)db.execute("INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
                       "VALUES (?1, ?1, 'claude', '/tmp', 0, 'idle', 0)", id);
      auto task = db.prepare("INSERT INTO tasks (agent_id, prompt, status, created_at) VALUES (?1, 'p', 'done', 0)").value();
      auto msg = db.prepare("INSERT INTO messages (agent_id, task_id, role, content, created_at) "
                            "VALUES (?1, ?2, 'assistant', 'an answer of ordinary length, a line or two of text', 0)").value();
      for (int t = 0; t < 10000; ++t) {
        task.reset();
        (void)task.bind_all(id);
        (void)task.run();
        int64_t task_id = db.last_insert_rowid();
        for (int m = 0; m < 10; ++m) {
          msg.reset();
          (void)msg.bind_all(id, task_id);
          (void)msg.run();
        }
      }
    }
    (void)tx.commit();
    (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::path fresh_copy() const {
    fs::path copy = dir / "copy.sqlite3";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
    fs::copy_file(source, copy);
    return copy;
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DeleteAgentCommand(benchmark::State& state) {
  double longest_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto core = std::make_shared<core::Core>();
    core->data_dir = fixture().dir.path();
    core->db = db::open_database(fixture().fresh_copy()).value();
    dispatch::CommandContext ctx{core, nullptr};
    std::atomic<bool> stop{false};
    double worst = 0;
    std::thread reader([&] {
      while (!stop) {
        auto t0 = std::chrono::steady_clock::now();
        (void)rt::block_on(dispatch::call_command(ctx, "get_settings", Json::object()));
        worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
    state.ResumeTiming();
    auto reply = rt::block_on(dispatch::call_command(ctx, "delete_agent", Json{{"id", kAgent}}));
    state.PauseTiming();
    stop = true;
    reader.join();
    if (!reply || *reply != "null") state.SkipWithError("delete_agent failed");
    longest_ms = std::max(longest_ms, worst);
    state.ResumeTiming();
  }
  state.counters["longest_get_settings_ms"] = longest_ms;
}
BENCHMARK(BM_DeleteAgentCommand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same reader with nothing else going on: the baseline of the longest wait.
void BM_GetSettingsAlone(benchmark::State& state) {
  auto core = std::make_shared<core::Core>();
  core->data_dir = fixture().dir.path();
  core->db = db::open_database(fixture().fresh_copy()).value();
  dispatch::CommandContext ctx{core, nullptr};
  double worst = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    (void)rt::block_on(dispatch::call_command(ctx, "get_settings", Json::object()));
    worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["longest_get_settings_ms"] = worst;
}
BENCHMARK(BM_GetSettingsAlone)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

void BM_PlainSqliteDelete(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = sqlite::Database::open(fixture().fresh_copy()).value();
    (void)db.exec("PRAGMA foreign_keys = 1");
    state.ResumeTiming();
    auto r = db.execute("DELETE FROM agents WHERE id = ?1", kAgent);
    if (!r || *r != 1) state.SkipWithError("the row was not deleted");
  }
}
BENCHMARK(BM_PlainSqliteDelete)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
