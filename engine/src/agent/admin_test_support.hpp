#pragma once
// Tests only: an engine over a fresh database that records every event it sends, and a fixture
// of one agent with helpers for its queue and goals.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/dispatch/test_engine.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::agent::testing_support {

class AdminEngine : public dispatch::TestEngine {
 public:
  AdminEngine() {
    core()->event_sink = [this](std::string_view name, const Json& payload) {
      events.emplace_back(std::string(name), payload);
    };
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  std::vector<Json> events_named(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.first == name) out.push_back(e.second);
    return out;
  }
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
  std::vector<std::pair<std::string, Json>> events;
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

}  // namespace pellakin::agent::testing_support
