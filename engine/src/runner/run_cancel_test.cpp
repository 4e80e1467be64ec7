#include "engine/src/runner/run_cancel.hpp"

#include <gtest/gtest.h>

#include "engine/src/computer/service_confirmation.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::runner {
namespace {

using pellakin::testing::TestEngine;

TEST(CancelConnectorRun, QueuedTasksAreCancelledAndUnknownOnesIgnored) {
  TestEngine engine;
  engine.add_agent("a1");
  engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (1, 'a1', 'p', 'queued', 1), "
              "(2, 'a1', 'p', 'done', 1)");
  // One pass is enough: no pause is taken when nothing is pending afterwards.
  rt::block_on(cancel_connector_run(engine.core(), {1, 2, 99}, CancelPacing{1, std::chrono::hours(1)}));
  EXPECT_EQ(engine.scalar("SELECT status FROM tasks WHERE id = 1"), "cancelled");
  EXPECT_EQ(engine.scalar("SELECT status FROM tasks WHERE id = 2"), "done");
  EXPECT_EQ(task_status_text(*engine.core(), 99), std::nullopt);
}

TEST(CancelConnectorRun, ACancelledRunMayNoLongerUseTheComputer) {
  TestEngine engine;
  engine.add_agent("a1");
  engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (4, 'a1', 'p', 'done', 1)");
  {
    auto logs = engine.core()->computer.run_logs;
    std::lock_guard lock(logs->mutex);
    logs->by_task[4].run_id = "r4";
  }
  engine.core()->computer.owner.with([](auto& owner) { owner = "a1"; });
  rt::block_on(cancel_connector_run(engine.core(), {4, 5}, CancelPacing{1, std::chrono::hours(1)}));
  EXPECT_EQ(computer::computer_available_check(*engine.core(), 4), "Refused: the run was cancelled");
  EXPECT_EQ(engine.core()->computer.owner.snapshot(), std::nullopt);  // its agent let the computer go
  EXPECT_EQ(computer::service_run_refusal(*engine.core(), 5), std::nullopt);  // no handed-over run
}

TEST(CancelConnectorRun, ForcedEndKillsOnlyThatTasksChildren) {
  TestEngine engine;
  engine.add_agent("a1");
  engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (3, 'a1', 'p', 'running', 1)");
  // A task whose run never ends by itself: its status stays "running" through every pass.
  engine.core()->one_shot_children.with([](auto& table) {
    table["a1#0#3#11"] = 0;    // no valid group: skipped
    table["a1#0#4#12"] = 0;    // another task of the agent
    table["a1x#0#3#13"] = 0;   // another agent whose id starts the same
  });
  rt::block_on(cancel_connector_run(engine.core(), {3}, CancelPacing{2, std::chrono::milliseconds(1)}));
  auto left = engine.core()->one_shot_children.with([](const auto& table) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : table) keys.push_back(k);
    return keys;
  });
  EXPECT_EQ(left, (std::vector<std::string>{"a1#0#4#12", "a1x#0#3#13"}));
}

TEST(StopComputer, EveryRunIsRefusedAndTheRunsAtWorkAreMarkedAndCancelled) {
  TestEngine engine;
  engine.add_agent("a1");
  engine.add_agent("a2");
  engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (6, 'a1', 'p', 'queued', 1), "
              "(7, 'a1', 'p', 'queued', 1), (8, 'a2', 'p', 'queued', 1)");
  engine.exec("INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, created_at) VALUES "
              "('r6', 'x', 6, 1), ('r7', 'x', 7, 1), ('r8', 'x', 8, 1)");
  {
    auto logs = engine.core()->computer.run_logs;
    std::lock_guard lock(logs->mutex);
    logs->by_task[6].first_counted_at = 1'000;  // has acted
    logs->by_task[7].first_counted_at = 1'000;
    logs->by_task[8].run_id = "r8";             // has not acted yet
  }
  computer::refuse_computer_for_task(*engine.core(), 7, "the run was cancelled");
  rt::block_on(stop_computer(engine.core()));

  const std::string stopped = "Refused: the owner stopped computer use";
  EXPECT_EQ(computer::service_run_refusal(*engine.core(), 6), stopped);
  EXPECT_EQ(computer::service_run_refusal(*engine.core(), 7), "Refused: the run was cancelled");
  EXPECT_EQ(computer::service_run_refusal(*engine.core(), 8), stopped);
  EXPECT_EQ(engine.scalar("SELECT group_concat(remote_id || ':' || COALESCE(fail_reason, '-'), ' ') FROM "
                          "(SELECT * FROM connector_runs ORDER BY remote_id)"),
            "r6:computer_stopped r7:- r8:-");
  EXPECT_EQ(engine.scalar("SELECT group_concat(id || ':' || status, ' ') FROM (SELECT * FROM tasks ORDER BY id)"),
            "6:cancelled 7:queued 8:queued");
}

}  // namespace
}  // namespace pellakin::runner
