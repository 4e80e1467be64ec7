#include "engine/src/connector/connector_rows.hpp"

#include <gtest/gtest.h>

#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

using pellakin::testing::TestEngine;

TEST(ConnectorRows, RunsReadInOrderAndUnreadableRowsAreSkipped) {
  TestEngine engine;
  engine.exec(
      "INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, attempt, last_status, last_report_at, "
      "fail_reason, created_at) VALUES "
      "('r3', 'a', 7, 2, 'running', 55, 'instance_restarted', 2), "
      "('r1', 'a', NULL, 1, NULL, 0, NULL, 2), "
      "('r0', 'a', 8, 1, x'41', 0, NULL, 1), "  // last_status of another storage type
      "('r2', 'a', 9, 1, NULL, 0, NULL, 1)");
  auto runs = engine.locked([](sqlite::Database& db) { return load_connector_runs(db); });
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (ConnectorRunRow{"r2", 9, 1, std::nullopt, 0, std::nullopt}));
  EXPECT_EQ(runs[1], (ConnectorRunRow{"r1", std::nullopt, 1, std::nullopt, 0, std::nullopt}));
  EXPECT_EQ(runs[2], (ConnectorRunRow{"r3", 7, 2, "running", 55, "instance_restarted"}));
}

TEST(ConnectorRows, AgentsReadFlagsAndOptionalColumns) {
  TestEngine engine;
  engine.exec(
      "INSERT INTO connector_agents (remote_id, local_id, revision, token_received, mcp_server_id, updated_at, kind, "
      "repo, coding_mode) VALUES "
      "('b', 'lb', 3, 2, 'm1', 1, 'coding', 'o/r', 'worktree'), "
      "('a', 'la', 0, 0, NULL, 1, 'standard', NULL, NULL)");
  auto agents = engine.locked([](sqlite::Database& db) { return load_connector_agents(db); });
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0], (ConnectorAgentRow{"a", "la", 0, false, std::nullopt, "standard", std::nullopt, std::nullopt}));
  EXPECT_EQ(agents[1], (ConnectorAgentRow{"b", "lb", 3, true, "m1", "coding", "o/r", "worktree"}));
  // A damaged row: revision NULL.
  auto st = engine.db().prepare("SELECT 'x', 'y', NULL, 0, NULL, 'standard', NULL, NULL");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step());
  EXPECT_FALSE(read_connector_agent_row(*st));
}

}  // namespace
}  // namespace pellakin::connector
