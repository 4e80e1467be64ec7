#include "engine/src/connector/connector_state.hpp"

#include <gtest/gtest.h>

#include "engine/src/rt/redact.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::connector {
namespace {

using pellakin::testing::TestEngine;

TEST(ConnectorState, RestartedRunsAreThoseWhoseWorkWasLost) {
  TestEngine engine;
  engine.add_agent("a1");
  engine.exec(
      "INSERT INTO tasks (id, agent_id, prompt, status, created_at) VALUES (1, 'a1', 'p', 'failed', 1), "
      "(2, 'a1', 'p', 'failed', 1), (3, 'a1', 'p', 'running', 1), (4, 'a1', 'p', 'done', 1)");
  engine.core()->run_errors.with([](auto& errors) { errors[2] = core::RunError{"the run failed", 1}; });
  engine.exec(
      "INSERT INTO connector_runs (remote_id, agent_remote_id, local_task_id, fail_reason, created_at) VALUES "
      "('no-task', 'r', NULL, NULL, 1), ('gone', 'r', 77, NULL, 1), ('failed-bare', 'r', 1, NULL, 1), "
      "('failed-own-text', 'r', 2, NULL, 1), ('running', 'r', 3, NULL, 1), ('done', 'r', 4, NULL, 1), "
      "('stopped', 'r', NULL, 'computer_stopped', 1)");
  auto state = new_connector_state(engine.core(), nullptr, "rt_secret_token_1", nullptr);
  EXPECT_EQ(state.restarted_runs, (std::set<std::string>{"failed-bare", "gone", "no-task"}));
  EXPECT_EQ(state.lease_seconds, 120);
  EXPECT_EQ(rt::redact_secrets("x rt_secret_token_1 y"), "x [REDACTED] y");
}

TEST(ConnectorState, ServiceHosts) {
  EXPECT_EQ(url_without_scheme("https://h.example/x"), "h.example/x");
  EXPECT_EQ(url_without_scheme("h.example"), "h.example");
  remember_service_host("  Corvessa.EXAMPLE/path ");
  remember_service_host("corvessa.example");
  remember_service_host("");
  auto hosts = service_hosts();
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "corvessa.example"), 1);
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), ""), 0);
}

}  // namespace
}  // namespace pellakin::connector
