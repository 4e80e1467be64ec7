#include <gtest/gtest.h>

#include "engine/src/agent/admin_test_support.hpp"
#include "engine/src/agent/stop_agent.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::agent {
namespace {

using testing_support::AdminEngine;

class StopAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    id = engine.ok("create_agent", R"({"name":"Ann","provider":"claude"})")["id"].get<std::string>();
  }
  int64_t queue(const std::optional<std::string>& source = std::nullopt, std::optional<int64_t> thread = std::nullopt) {
    return engine.core()->with_db([&](sqlite::Database& db) {
      return run::insert_task(db, id, "do it", std::nullopt, thread, source, false).value().id;
    });
  }
  std::string status(int64_t task) { return engine.value<std::string>("SELECT status FROM tasks WHERE id = ?1", task); }
  void add_goal(const std::string& status) {
    engine.exec("INSERT INTO goals (agent_id, condition, mode, check_kind, status, max_turns, max_wall_ms, stall_after, "
                "iteration_ms, created_at, resumed_at) VALUES ('" +
                id + "', 'c', 'm', 'none', '" + status + "', 5, 1000, 3, 10, 1, 1)");
  }
  AdminEngine engine;
  std::string id;
};

TEST_F(StopAgent, StoppingAnAgentCancelsItsQueueAndLogsTheStop) {
  int64_t a = queue(), b = queue(), c = queue();
  engine.events.clear();
  const auto generation = engine.core()->computer.stops.generation.load();
  EXPECT_EQ(*engine.call("computer_stop", R"({"agentId":")" + id + "\"}"), "null");
  for (int64_t t : {a, b, c}) EXPECT_EQ(status(t), "cancelled");
  EXPECT_EQ(engine.events_named("agent://task").size(), 3u);
  EXPECT_EQ(engine.value<std::string>("SELECT agent_id || '|' || IFNULL(task_id, '-') || '|' || class || '|' || "
                                      "action || '|' || decision || '|' || detail FROM computer_log"),
            id + "|-|control|stop|stopped|button");
  EXPECT_EQ(engine.core()->computer.stops.generation.load(), generation + 1);
  EXPECT_TRUE(engine.core()->computer.stops.agent_until.snapshot().contains(id));
  EXPECT_EQ(engine.error("computer_stop", R"({"agentId":"nope"})"), "agent not found");
}

TEST_F(StopAgent, StoppingEveryAgentStopsTheComputerUsersAndTheirGoals) {
  add_goal("running");
  engine.core()->computer.agents.with([&](auto& set) { set.insert(id); });
  engine.exec("INSERT INTO tasks (agent_id, prompt, status, created_at) VALUES ('" + id + "', 'p', 'running', 1)");
  stop_agent(*engine.core(), std::nullopt, "hotkey");
  EXPECT_TRUE(engine.core()->computer.stops.all_until.snapshot().has_value());
  EXPECT_EQ(engine.value<std::string>("SELECT status || '/' || reason FROM goals"), "stopped/Stopped by you");
  EXPECT_EQ(engine.value<std::string>("SELECT detail || '|' || task_id FROM computer_log"),
            "hotkey|" + std::to_string(*newest_running_task(*engine.core(), id)));
}

}  // namespace
}  // namespace pellakin::agent
