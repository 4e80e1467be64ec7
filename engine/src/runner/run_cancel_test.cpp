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
  rt::block_on(cancel_connector_run(engine.core(), {4, 5}, CancelPacing{1, std::chrono::hours(1)}));
  EXPECT_EQ(computer::computer_available_check(*engine.core(), 4), "Refused: the run was cancelled");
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

}  // namespace
}  // namespace pellakin::runner
