#include "engine/src/workflows/routine_run_list.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/testing/test_engine.hpp"

namespace pellakin::workflows {
namespace {

using pellakin::testing::AgentSpec;
using pellakin::testing::TestEngine;

class RoutineRunList : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.add_agent(AgentSpec{.id = "a1", .name = "Ada"});
    engine.exec("INSERT INTO routines (id, agent_id, prompt, every_minutes, enabled, next_run_at) "
                "VALUES (1, 'a1', 'p', 30, 1, 0), (2, 'a1', 'q', 30, 1, 0)");
  }
  Json list(const std::string& args) {
    auto reply = engine.call("list_routine_runs", args);
    if (!reply) ADD_FAILURE() << args << ": " << reply.error();
    return reply ? json::parse(*reply).value() : Json();
  }
  TestEngine engine;
};

TEST_F(RoutineRunList, EachRunShowsItsOutcomeOrItsTaskNewestFirst) {
  EXPECT_EQ(*engine.call("list_routine_runs", R"({"routineId":1})"), "[]");
  engine.exec("INSERT INTO tasks (id, agent_id, prompt, status, created_at, thread_id, duration_ms, cost_usd, "
              "input_tokens, output_tokens) VALUES (10, 'a1', 'p', 'done', 5000, NULL, 1200, 0.25, 100, 20), "
              "(11, 'a1', 'p', 'running', 9000, NULL, NULL, NULL, NULL, NULL)");
  // Ids rise with time but the times are out of order: the list goes by id.
  engine.exec("INSERT INTO routine_runs (id, routine_id, task_id, source, outcome, reason, at) VALUES "
              "(1, 1, 10, 'schedule', NULL, NULL, 4000), "
              "(2, 1, 99, 'webhook', NULL, NULL, 3000), "
              "(3, 1, NULL, 'schedule', 'skipped', 'agent busy', 7000), "
              "(4, 1, 11, 'manual', 'limit', NULL, 1000), "
              "(5, 2, 10, 'schedule', NULL, NULL, 1)");
  auto reply = engine.call("list_routine_runs", R"({"routineId":1,"limit":null})");
  ASSERT_TRUE(reply) << reply.error();
  auto runs = *json::parse(*reply);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(json::write(runs[3]),
            R"({"id":1,"taskId":10,"routineId":1,"threadId":null,"status":"done","source":"schedule","reason":null,)"
            R"("startedAt":5000,"durationMs":1200,"costUsd":0.25,"inputTokens":100,"outputTokens":20})");
  // The task is gone: "deleted", its id kept, the time of the attempt.
  EXPECT_EQ(json::write(runs[2]),
            R"({"id":2,"taskId":99,"routineId":1,"threadId":null,"status":"deleted","source":"webhook","reason":null,)"
            R"("startedAt":3000,"durationMs":null,"costUsd":null,"inputTokens":null,"outputTokens":null})");
  EXPECT_EQ(runs[1]["status"], "skipped");
  EXPECT_TRUE(runs[1]["taskId"].is_null());
  EXPECT_EQ(runs[1]["reason"], "agent busy");
  // An outcome wins over the task's status; the time is still the task's.
  EXPECT_EQ(runs[0]["status"], "limit");
  EXPECT_EQ(runs[0]["startedAt"], 9000);

  EXPECT_EQ(engine.call("list_routine_runs", R"({"routineId":7})").error(), "routine not found");
  EXPECT_EQ(engine.call("list_routine_runs", R"({"routineId":1,"limit":"5"})").error(),
            R"(invalid args `limit` for command `list_routine_runs`: invalid type: string "5", expected i64)");
}

TEST_F(RoutineRunList, TheLimitDefaultsToFiftyAndStaysBetweenOneAndFiveHundred) {
  engine.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
              "INSERT INTO routine_runs (routine_id, source, outcome, at) SELECT 1, 'schedule', 'skipped', i FROM n");
  struct Case {
    std::string limit;
    std::size_t rows;
  };
  for (const auto& c : std::vector<Case>{{"", 50}, {R"(,"limit":0)", 1}, {R"(,"limit":-3)", 1},
                                         {R"(,"limit":7)", 7}, {R"(,"limit":10000)", 500}}) {
    auto runs = list(R"({"routineId":1)" + c.limit + "}");
    EXPECT_EQ(runs.size(), c.rows) << c.limit;
    if (!runs.empty()) {
      EXPECT_EQ(runs[0]["id"], 600) << c.limit;
    }
  }
}

}  // namespace
}  // namespace pellakin::workflows
