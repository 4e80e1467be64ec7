#include "engine/src/goals/goal_record.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace pellakin::goals {
namespace {

// The replies' byte form of each goal record: members in this order, absent values and
// non-finite figures as null, whole floats with ".0".
TEST(GoalRecordJson, WritesEveryMemberInItsDeclaredPlace) {
  Goal g;
  g.id = 4;
  g.agent_id = "a";
  g.condition = "tests pass";
  g.mode = "batch";
  g.check_kind = "command";
  g.check_command = "make test";
  g.status = "running";
  g.waiting = "verifier";
  g.max_turns = 30;
  g.max_wall_minutes = 240;
  g.max_cost_usd = 2.5;
  g.stall_after = 3;
  g.iteration_minutes = 20;
  g.turns = 2;
  g.active_ms = 1500;
  g.cost_usd = std::numeric_limits<double>::infinity();
  g.tokens = 10;
  g.verifier_cost_usd = 0.25;
  g.fresh_every = 5;
  g.created_at = 1700000000000;
  g.items = GoalItemCounts{5, 1, 1, 2, 1};
  EXPECT_EQ(json::write(goal_json(g)),
            R"({"id":4,"agentId":"a","threadId":null,"condition":"tests pass","mode":"batch",)"
            R"("check":{"kind":"command","command":"make test"},"status":"running","reason":null,)"
            R"("waiting":"verifier","detail":null,"budgets":{"maxTurns":30,"maxWallMinutes":240,"maxCostUsd":2.5,)"
            R"("maxTokens":5000000,"stallAfter":3,"iterationMinutes":20},"used":{"turns":2,"activeMs":1500,)"
            R"("costUsd":null,"tokens":10,"verifierCostUsd":0.25,"stall":0},"items":{"total":5,"pending":1,)"
            R"("inFlight":1,"done":2,"failed":1},"options":{"itemsPerTurn":10,"itemMaxRetries":2,"workers":1,)"
            R"("freshEvery":5,"onMessage":"pause"},"report":null,"createdAt":1700000000000,"endedAt":null})");
  g.items.reset();
  EXPECT_NE(json::write(goal_json(g)).find(R"("items":null,"options")"), std::string::npos);

  EXPECT_EQ(json::write(goal_event_json(GoalEvent{1, 4, 99, std::nullopt, "turn", "ok"})),
            R"({"id":1,"goalId":4,"ts":99,"taskId":null,"kind":"turn","text":"ok"})");
  EXPECT_EQ(json::write(goal_item_json(GoalItem{2, "k", "in", "done", 1, Json{{"x", 1.0}}, std::nullopt})),
            R"({"id":2,"key":"k","input":"in","status":"done","attempts":1,"result":{"x":1.0},"error":null})");
}

}  // namespace
}  // namespace pellakin::goals
