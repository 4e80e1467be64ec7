#pragma once
// Tests only: one claude agent in a fresh engine with the goal hooks installed, and helpers to
// start goals and read their rows.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/src/goals/goal_hooks_install.hpp"
#include "engine/testing/admin_engine.hpp"

namespace pellakin::goals {

class GoalsTest : public pellakin::testing::AgentQueueTest {
 protected:
  void SetUp() override {
    install_goal_hooks();
    AgentQueueTest::SetUp();
    // The verifier needs a claude program that exists.
    engine.core()->claude_program = "/bin/true";
  }
  // goal_start's arguments for this agent, merged with `extra`.
  Json start_args(const Json& extra = Json::object()) {
    Json args = {{"agentId", id},
                 {"condition", "all done"},
                 {"mode", "single"},
                 {"check", {{"kind", "verifier"}}},
                 {"budgets", {{"maxCostUsd", 10}}},
                 {"consentUsd", 10}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    return args;
  }
  Json start(const Json& extra = Json::object()) { return engine.ok("goal_start", json::write(start_args(extra))); }
  std::string start_error(const Json& extra) { return engine.error("goal_start", json::write(start_args(extra))); }
  int64_t count(const std::string& sql) { return engine.value<int64_t>(sql); }
  std::string text(const std::string& sql) { return engine.value<std::string>(sql); }
};

}  // namespace pellakin::goals
