// Start latency of a chat's second turn through the real provider turn, with and without the warm
// pool: the scripted claude program starts up in 300 ms; with the pool the second turn goes on
// with the program the first turn of the chat left running. The figure is the time from the
// start of the second turn to its first output line (the turn's own first-output mark, in
// milliseconds); the whole second turn is shown as a counter.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/core/clock.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/pipeline/task_timings.hpp"
#include "engine/src/turn/provider_turn.hpp"
#include "engine/src/turn/claude/warm_pool.hpp"

namespace pk = pellakin;
using Clock = std::chrono::steady_clock;

namespace {

struct Chat {
  pk::testing::TempDir dir;
  pk::core::CorePtr core = std::make_shared<pk::core::Core>();
  pk::agent::Agent agent;
  int64_t next_thread = 1;

  explicit Chat(bool warm) {
    ::signal(SIGPIPE, SIG_IGN);
    dir.write("scenario.json",
              R"({"session_id": "s", "startup_ms": 300, "keep_alive": true, "steps": [{"text": "hi"}, {"done": {}}]})");
    ::setenv("PK_FAKE_SCENARIO", (dir / "scenario.json").c_str(), 1);
    ::unsetenv("PK_FAKE_LOG");
    core->data_dir = dir.path();
    core->db = std::move(pk::db::open_database(dir / "pellakin.sqlite3").value());
    (void)pk::pipeline::ensure_task_timings_table(core->db);  // made at the engine's start otherwise
    core->claude_program = std::string(PELLAKIN_FAKES_DIR) + "/fake_claude";
    core->child_path.with([](auto& p) { p = "/usr/bin:/bin"; });
    (void)core->db.execute(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at) "
        "VALUES ('b', 'b', 'claude', ?1, 0, 'idle', 1)",
        dir.path().string());
    agent = std::move(**pk::agent::load_agent(core->db, "b"));
    agent.coding.enabled = true;
    agent.coding.warm_process = warm;
    agent.coding.sandbox = false;
  }

  int64_t new_thread() {
    int64_t id = next_thread++;
    (void)core->db.execute(
        "INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at) VALUES (?1, 'b', 't', 'auto', 0, 0)",
        id);
    return id;
  }

  pk::run::Task new_task(int64_t thread) {
    (void)core->db.execute("INSERT INTO tasks (agent_id, prompt, status, created_at, thread_id) VALUES ('b', 'go', 'running', 0, ?1)",
                           thread);
    pk::run::Task t;
    t.id = core->db.last_insert_rowid();
    t.agent_id = "b";
    t.prompt = "go";
    t.status = "running";
    t.thread_id = thread;
    (void)pk::pipeline::timing_claimed(core->db, t.id, "b", 0, pk::now_unix_ms());
    return t;
  }

  std::string turn(const pk::agent::Agent& a, const pk::run::Task& t) {
    auto [sender, receiver] = pk::core::one_shot<pk::Json>();
    pk::turn::TurnInput input;
    input.prompt = t.prompt;
    auto job = [&]() -> pk::rt::Task<std::string> {
      co_return co_await pk::turn::run_provider_turn(core, a, t, input, receiver);
    };
    return pk::rt::block_on(job());
  }

  // Parked programs go before the next round.
  void clear_pool() {
    std::vector<pk::core::WarmProcess> all;
    {
      std::lock_guard lock(core->warm_processes->mutex);
      for (auto& [key, entry] : core->warm_processes->entries) all.push_back(std::move(entry));
      core->warm_processes->entries.clear();
    }
    for (auto& e : all) pk::turn::stop_warm_entry(*core, std::move(e));
  }
};

void second_turn(benchmark::State& state, bool warm) {
  Chat chat(warm);
  double whole_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t thread = chat.new_thread();
    auto a = chat.agent;
    if (chat.turn(a, chat.new_task(thread)) != "done") {
      state.SkipWithError("the first turn failed");
      break;
    }
    a.session_id = chat.core->db.query_value<std::string>("SELECT session_id FROM threads WHERE id = ?1", thread).value();
    auto second = chat.new_task(thread);
    state.ResumeTiming();
    const int64_t began_ms = pk::now_unix_ms();
    const auto began = Clock::now();
    const std::string word = chat.turn(a, second);
    const auto took = Clock::now() - began;
    state.PauseTiming();
    auto first = chat.core->db.query_value<int64_t>("SELECT first_at FROM task_timings WHERE task_id = ?1", second.id);
    if (word != "done" || !first || !*first) {
      state.SkipWithError(("the second turn ended " + word + (first && *first ? "" : ", without a first output")).c_str());
      break;
    }
    state.SetIterationTime(static_cast<double>(**first - began_ms) / 1000.0);
    whole_ms += std::chrono::duration<double, std::milli>(took).count();
    chat.clear_pool();
    state.ResumeTiming();
  }
  if (state.iterations() > 0) state.counters["whole_turn_ms"] = whole_ms / static_cast<double>(state.iterations());
}

void BM_SecondTurnFreshProgram(benchmark::State& state) { second_turn(state, false); }
void BM_SecondTurnWarmProgram(benchmark::State& state) { second_turn(state, true); }

}  // namespace

BENCHMARK(BM_SecondTurnFreshProgram)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecondTurnWarmProgram)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
