#include "engine/src/connector_sync/connector_task.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/connector/sync_data.hpp"
#include "engine/src/connector_sync/sync_cycle.hpp"
#include "engine/src/connector_sync/sync_request.hpp"
#include "engine/src/run/handed_over_runs.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

TEST(ConnectorPacing, BackoffAndCycleDelays) {
  const std::tuple<uint32_t, uint32_t, int64_t> waits[] = {
      {1, 0, 2'000}, {1, 999, 2'499}, {2, 999, 4'999}, {3, 999, 9'998}, {4, 999, 19'996},
      {5, 999, 39'992}, {6, 0, 60'000}, {6, 999, 60'000}, {40, 500, 60'000},
  };
  for (auto [failures, jitter, want] : waits) EXPECT_EQ(backoff_wait_ms(failures, jitter), want) << failures;

  auto delay = [](std::string_view answer, bool long_poll) {
    return next_cycle_delay(*read_sync_data(*json::parse(answer)), long_poll);
  };
  EXPECT_EQ(delay("{}", false), 3'000);
  EXPECT_EQ(delay(R"({"poll_after_ms":500})", false), 1'000);
  EXPECT_EQ(delay(R"({"poll_after_ms":-5})", false), 1'000);
  EXPECT_EQ(delay(R"({"poll_after_ms":120000})", false), 60'000);
  EXPECT_EQ(delay(R"({"poll_after_ms":120000})", true), 1'000);
}

TEST(ConnectorPacing, CapacityFromCoresLoadAndCaps) {
  auto free_of = [](CapacityInputs in) { return run_capacity(in).free; };
  EXPECT_EQ(free_of({3, 2, 1, 8}), 0);
  EXPECT_FALSE(run_capacity({3, 2, 1, 8}).machine_load);
  EXPECT_EQ(run_capacity({0, 0, 0, 12}).machine_load->at("max_runs"), 6);
  EXPECT_EQ(run_capacity({0, 0, 0, 40}).machine_load->at("max_runs"), 16);
  EXPECT_EQ(run_capacity({0, 0, 0, 8}).machine_load->at("max_runs"), 4);
  auto loaded = run_capacity({0, 0, 0, 4, 8.5});
  EXPECT_EQ(loaded.free, 0);
  EXPECT_EQ(loaded.machine_load->at("held"), "load");
  auto full = run_capacity({0, 1, 1, 4, 1.0, 2});
  EXPECT_EQ(full.free, 0);
  EXPECT_EQ(full.machine_load->at("held"), "full");
}

// A clock the test moves: the wall clock jumps while the monotonic one stands still, as in sleep.
struct MovedClocks {
  int64_t wall = 1'000'000;
  std::chrono::steady_clock::time_point mono{};
};

TEST(RunLeases, SleepLongerThanTheLeaseDropsEveryRunOnce) {
  testing::TestEngine engine;
  engine.add_agent("a1");
  engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (7, 'a1', 'go', 'queued', 1)");
  engine.exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) VALUES ('run-1', 'ra', 7, 1), "
              "('run-2', 'ra', NULL, 2)");
  auto clocks = std::make_shared<MovedClocks>();
  std::vector<std::string> log;
  auto sink = std::make_shared<const LogSink>([&log](std::string_view line) { log.emplace_back(line); });
  auto state = new_connector_state(engine.core(), nullptr, "tok", sink);
  state.clocks = ConnectorClocks{[clocks] { return clocks->wall; }, [clocks] { return clocks->mono; }, [] { return 0u; }};
  state.previous_tick_ms = clocks->wall;
  state.previous_tick = clocks->mono;
  state.lease_seconds = 5;  // counts as 30
  // What the run's start handed the engine for task 7 goes with the run.
  auto& core = *engine.core();
  core.run_mcp_tokens.with([](auto& table) { table[7] = {"srv", "run-token"}; });
  core.run_errors.with([](auto& errors) { errors[7] = core::RunError{"failed", 1}; });
  run::set_connector_run_entry(core, 7, "run-1");
  core.computer.run_logs->by_task[7].run_id = "run-1";

  clocks->wall += 29'000;
  EXPECT_FALSE(rt::block_on(drop_expired_leases(state)));
  clocks->wall += 200'000;
  EXPECT_TRUE(rt::block_on(drop_expired_leases(state)));
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM connector_runs"), "0");
  EXPECT_EQ(engine.scalar("SELECT status FROM tasks WHERE id = 7"), "cancelled");
  EXPECT_FALSE(core.run_mcp_tokens.with([](auto& table) { return table.contains(7); }));
  EXPECT_FALSE(core.run_errors.with([](auto& errors) { return errors.contains(7); }));
  EXPECT_FALSE(run::connector_run_entry(core, 7));
  EXPECT_FALSE(core.computer.run_logs->by_task.contains(7));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "connector: 2 run(s) lost their lease while this computer slept or was cut off: stopped and dropped"}));

  // No answer for a whole lease: acted on once, then the last answer time is gone.
  engine.exec("INSERT INTO connector_runs (remote_id, agent_remote_id, created_at) VALUES ('run-3', 'ra', 3)");
  state.last_answer_ms = clocks->wall;
  clocks->wall += 30'000;
  clocks->mono += std::chrono::milliseconds(30'000);
  EXPECT_TRUE(rt::block_on(drop_expired_leases(state)));
  EXPECT_FALSE(state.last_answer_ms);
  engine.exec("INSERT INTO connector_runs (remote_id, agent_remote_id, created_at) VALUES ('run-4', 'ra', 4)");
  clocks->wall += 60'000;
  clocks->mono += std::chrono::milliseconds(60'000);
  EXPECT_FALSE(rt::block_on(drop_expired_leases(state)));
  EXPECT_EQ(engine.scalar("SELECT COUNT(*) FROM connector_runs"), "1");
}

}  // namespace
}  // namespace pellakin::connector
