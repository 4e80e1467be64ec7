#include <gtest/gtest.h>

#include "engine/testing/admin_engine.hpp"
#include "engine/src/agent/stop_agent.hpp"

namespace pellakin::agent {
namespace {

class StopAgent : public pellakin::testing::AgentQueueTest {};

TEST_F(StopAgent, StoppingAnAgentCancelsItsQueueAndLogsTheStop) {
  int64_t a = queue(), b = queue(), c = queue();
  engine.clear_events();
  const auto generation = engine.core()->computer.stops.generation.load();
  EXPECT_EQ(*engine.call("computer_stop", R"({"agentId":")" + id + "\"}"), "null");
  for (int64_t t : {a, b, c}) EXPECT_EQ(status(t), "cancelled");
  EXPECT_EQ(engine.events("agent://task").size(), 3u);
  EXPECT_EQ(engine.value<std::string>("SELECT agent_id || '|' || IFNULL(task_id, '-') || '|' || class || '|' || "
                                      "action || '|' || decision || '|' || detail FROM computer_log"),
            id + "|-|control|stop|stopped|button");
  EXPECT_EQ(engine.core()->computer.stops.generation.load(), generation + 1);
  EXPECT_TRUE(engine.core()->computer.stops.agent_until.snapshot().contains(id));
  EXPECT_EQ(engine.error("computer_stop", R"({"agentId":"nope"})"), "agent not found");
}

TEST_F(StopAgent, StoppingEveryAgentStopsTheComputerUsers) {
  engine.core()->computer.agents.with([&](auto& set) { set.insert(id); });
  engine.exec("INSERT INTO tasks (agent_id, prompt, status, created_at) VALUES ('" + id + "', 'p', 'running', 1)");
  stop_agent(*engine.core(), std::nullopt, "hotkey");
  EXPECT_TRUE(engine.core()->computer.stops.all_until.snapshot().has_value());
  EXPECT_EQ(engine.value<std::string>("SELECT detail || '|' || task_id FROM computer_log"),
            "hotkey|" + std::to_string(*newest_running_task(*engine.core(), id)));
}

}  // namespace
}  // namespace pellakin::agent
