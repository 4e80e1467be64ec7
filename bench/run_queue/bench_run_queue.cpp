// The run queues under an engine-wide cap: 200 tasks over 20 agents (each with three parallel
// runs in worktrees of their own) run by a body that only yields a few times and marks its task.
// Reports tasks per second and fails when more runs than the cap ever went at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/src/agent_record/coding.hpp"
#include "engine/src/core/pending_run_queue.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/run/end_steps.hpp"
#include "engine/src/run/run_queue.hpp"

namespace pk = pellakin;

namespace {

constexpr int agents = 20;
constexpr int tasks = 200;

struct Counters {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  int max_running = 0;
  int finished = 0;
};

pk::rt::Task<void> body(pk::core::CorePtr core, pk::run::Task task, Counters* c) {
  {
    std::lock_guard lock(c->mutex);
    c->max_running = std::max(c->max_running, ++c->running);
  }
  pk::rt::asio::steady_timer timer(co_await pk::rt::asio::this_coro::executor);
  for (int i = 0; i < 3; ++i) {
    timer.expires_after(std::chrono::microseconds(200));
    co_await timer.async_wait(pk::rt::asio::use_awaitable);
  }
  {
    std::lock_guard lock(c->mutex);
    --c->running;
  }
  core->with_db([&](pk::sqlite::Database& db) { (void)pk::run::set_task_status(db, task.id, "done"); });
  std::lock_guard lock(c->mutex);
  ++c->finished;
  c->cv.notify_all();
}

void BM_RunQueueUnderCap(benchmark::State& state) {
  const uint64_t cap = static_cast<uint64_t>(state.range(0));
  int worst = 0;
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pk::testing::TempDir dir;
    auto core = std::make_shared<pk::core::Core>();
    core->data_dir = dir.path();
    auto db = pk::db::open_database(dir / std::string(pk::db::DATABASE_FILE));
    if (!db) {
      state.SkipWithError(db.error().message.c_str());
      return;
    }
    core->db = std::move(*db);
    core->run_slots = std::make_shared<pk::core::RunGate>(cap);
    auto coding = pk::agent::default_agent_coding();
    coding.enabled = true;
    coding.parallel_runs = 3;
    std::string coding_json = pk::agent::write_agent_coding(coding);
    core->with_db([&](pk::sqlite::Database& d) {
      auto tx = pk::sqlite::Transaction::immediate(d);
      for (int a = 0; a < agents; ++a) {
        std::string id = "agent" + std::to_string(a);
        (void)d.execute(
            "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, coding_json) "
            "VALUES (?1, ?1, 'claude', '/tmp', 0, 'idle', 1, ?2)",
            id, coding_json);
      }
      for (int t = 0; t < tasks; ++t) {
        std::string id = "agent" + std::to_string(t % agents);
        auto thread = d.query_value<int64_t>(
            "INSERT INTO threads (agent_id, title, title_source, created_at, updated_at, worktree_path, "
            "workspace_state) VALUES (?1, 't', 'user', 1, 1, ?2, 'ready') RETURNING id",
            id, "/w/" + std::to_string(t));
        (void)d.execute(
            "INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES (?1, 'go', 'queued', 1, ?2)",
            id, thread.value().value());
      }
      (void)d.exec("UPDATE tasks SET queue_order = id");
      (void)tx->commit();
    });
    Counters counters;
    pk::run::RunEngine engine;
    engine.run_task = [&counters](pk::core::CorePtr c, pk::run::Task t) { return body(std::move(c), std::move(t), &counters); };
    pk::run::install_run_engine(*core, std::move(engine));
    state.ResumeTiming();

    for (int a = 0; a < agents; ++a) pk::core::spawn_run_queue(*core, "agent" + std::to_string(a));
    {
      std::unique_lock lock(counters.mutex);
      counters.cv.wait(lock, [&] { return counters.finished == tasks; });
    }

    state.PauseTiming();
    pk::run::stop_run_queues(*core);
    worst = std::max(worst, counters.max_running);
    total += tasks;
    if (cap != 0 && static_cast<uint64_t>(counters.max_running) > cap) {
      state.SkipWithError("the run cap was exceeded");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["tasks_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["max_running"] = worst;
  state.counters["cap"] = static_cast<double>(cap);
}

}  // namespace

BENCHMARK(BM_RunQueueUnderCap)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
