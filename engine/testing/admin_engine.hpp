#pragma once
// Tests only: a test engine whose command replies are read as JSON, and a fixture of one agent
// with helpers for its queue and goals.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/run/task.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::testing {

class AdminEngine : public TestEngine {
 public:
  // The reply parsed, failing the test when the command failed.
  Json ok(const std::string& name, const std::string& args) {
    auto reply = call(name, args);
    if (!reply) throw std::runtime_error(name + " failed: " + reply.error());
    return json::parse(*reply).value();
  }
  std::string error(const std::string& name, const std::string& args) {
    auto reply = call(name, args);
    return reply ? std::string("(succeeded)") : reply.error();
  }
  template <class T, class... A>
  T value(const std::string& sql, const A&... args) {
    return core()->with_db([&](sqlite::Database& db) { return db.query_value<T>(sql, args...).value().value(); });
  }
};

// One agent ("Ann" on claude) in a fresh engine.
class AgentQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id = engine.ok("create_agent", R"({"name":"Ann","provider":"claude"})")["id"].get<std::string>();
  }
  // Queues a task of the agent; its id.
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

}  // namespace pellakin::testing
