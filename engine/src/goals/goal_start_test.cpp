#include "engine/src/goals/goal_start.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/testing/goals_fixture.hpp"

namespace pellakin::goals {
namespace {

class GoalStart : public GoalsTest {};

TEST_F(GoalStart, ABatchWithItemsGetsItsTurnBudgetItemsLedgerNoteAndFirstTurn) {
  Json items = Json::array();
  for (int i = 0; i < 25; ++i) items.push_back("item " + std::to_string(i));
  items.push_back("item 3");  // a duplicate counts for the budget, not as an item
  Json goal = start({{"mode", "batch"}, {"check", {{"kind", "none"}}}, {"items", items}});
  EXPECT_EQ(goal["budgets"]["maxTurns"], 9);  // trunc(ceil(26/10) * 1.5 + 5)
  EXPECT_EQ(goal["items"]["total"], 25);
  EXPECT_EQ(goal["status"], "running");
  EXPECT_EQ(goal["check"]["command"], nullptr);
  const auto gid = goal["id"].get<int64_t>();
  EXPECT_EQ(text("SELECT source || '/' || goal_id || '/' || status FROM tasks"), "goal/" + std::to_string(gid) + "/queued");
  EXPECT_EQ(count("SELECT consent_usd = max_cost_usd FROM goals"), 1);
  EXPECT_EQ(text("SELECT content FROM messages WHERE role = 'system'"), "Goal started: all done");
  std::ifstream file(engine.dir() / "goals" / (std::to_string(gid) + ".md"));
  std::string first, body((std::istreambuf_iterator<char>(file)), {});
  EXPECT_TRUE(body.starts_with("# Goal " + std::to_string(gid) + "\n\nStatus: running\n")) << body;
  EXPECT_NE(body.find("[start] Started: all done (batch, check none, $10.00 limit, 9 turns, 240 min)"), std::string::npos)
      << body;
  EXPECT_EQ(start_error({}), "This chat already has a goal");
}

TEST_F(GoalStart, RefusalsComeInTheirOrderAndStoreNothing) {
  engine.exec("INSERT INTO threads (id, agent_id, title, title_source, created_at, updated_at, hidden) VALUES (7, '" +
              id + "', 't', 'auto', 1, 1, 1)");
  const std::string long_condition(4001, 'x');
  struct Case {
    Json extra;
    std::string want;
  } cases[] = {
      {{{"agentId", "nobody"}}, "agent not found"},
      {{{"threadId", 7}}, "Unknown thread"},
      {{{"condition", "   "}}, "Condition must not be blank"},
      {{{"condition", long_condition}, {"mode", "nope"}}, "Condition is too long"},
      {{{"mode", "Batch"}}, "Mode must be single or batch"},
      {{{"check", {{"kind", "none"}}}}, "Check must be verifier, command or both"},
      {{{"budgets", {{"maxCostUsd", 0}}}}, "A goal needs a spend limit"},
      {{{"budgets", Json::object()}}, "A goal needs a spend limit"},
      {{{"budgets", {{"maxCostUsd", 0.4}}}}, "Goal spend limit must be 0.5 to 500"},
      {{{"consentUsd", 10.01}}, "Confirm the spend limit first"},
      {{{"consentUsd", nullptr}}, "Confirm the spend limit first"},
      {{{"check", {{"kind", "command"}, {"command", "  "}}}}, "This bot has no check; enter a check command"},
      {{{"items", Json(std::vector<std::string>(10001, "x"))}}, "At most 10000 items"},
      {{{"budgets", {{"maxCostUsd", 10}, {"maxTurns", 501}}}}, "Goal turns must be 1 to 500"},
      {{{"budgets", {{"maxCostUsd", 10}, {"maxTurns", -1}}}}, "Goal turns must be 1 to 500"},
      {{{"budgets", {{"maxCostUsd", 10}, {"maxWallMinutes", 4}}}}, "Goal time must be 5 to 2880 minutes"},
      {{{"budgets", {{"maxCostUsd", 10}, {"maxTokens", 999}}}}, "Goal token limit must be 1000 to 1000000000"},
      {{{"budgets", {{"maxCostUsd", 10}, {"stallAfter", 21}}}}, "stallAfter must be 1 to 20"},
      {{{"budgets", {{"maxCostUsd", 10}, {"iterationMinutes", 0}}}}, "iterationMinutes must be 1 to 240"},
      {{{"options", {{"itemsPerTurn", 101}}}}, "itemsPerTurn must be 1 to 100"},
      {{{"options", {{"itemMaxRetries", -1}}}}, "itemMaxRetries must be 0 to 10"},
      {{{"options", {{"workers", 2}}}}, "Parallel batch workers are not available yet; use 1"},
      {{{"options", {{"freshEvery", 101}}}}, "freshEvery must be 1 to 100"},
      {{{"options", {{"onMessage", "stop"}}}}, "goalOnMessage must be pause or yield"},
      {{{"check", Json::object()}}, "invalid args `check` for command `goal_start`: missing field `kind`"},
      {{{"budgets", {{"maxCostUsd", 10}, {"maxTurns", 2.5}}}},
       "invalid args `budgets` for command `goal_start`: invalid type: floating point `2.5`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(start_error(c.extra), c.want) << json::write(c.extra);
  EXPECT_EQ(count("SELECT COUNT(*) FROM goals"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM goal_events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(GoalStart, ConsentWithinABillionthOptionsAndBudgetDefaults) {
  Json goal = start({{"consentUsd", 10.0000000001}, {"options", {{"freshEvery", 0}, {"onMessage", "yield"}}},
                     {"check", {{"kind", "verifier"}, {"command", "make"}}}});
  EXPECT_EQ(goal["options"], Json::parse(R"({"itemsPerTurn":10,"itemMaxRetries":2,"workers":1,"freshEvery":null,"onMessage":"yield"})"));
  EXPECT_EQ(goal["budgets"], Json::parse(R"({"maxTurns":30,"maxWallMinutes":240,"maxCostUsd":10.0,"maxTokens":5000000,"stallAfter":3,"iterationMinutes":30})"));
  EXPECT_EQ(goal["check"]["command"], nullptr);
  EXPECT_EQ(count("SELECT fresh_every IS NULL FROM goals"), 1);
}

TEST_F(GoalStart, TurnBudgetRule) {
  EXPECT_EQ(default_turn_budget(true, 25, std::nullopt, 30), 9);
  EXPECT_EQ(default_turn_budget(true, 25, 5, 30), 12);
  EXPECT_EQ(default_turn_budget(true, 25, 1, 30), 42);
  EXPECT_EQ(default_turn_budget(true, 25, 0, 30), 42);  // below 2 counts as 1
  EXPECT_EQ(default_turn_budget(true, 10000, 10, 30), 500);
  EXPECT_EQ(default_turn_budget(true, 0, 10, 30), 30);
  EXPECT_EQ(default_turn_budget(false, 25, 10, 30), 30);
}

TEST_F(GoalStart, AStartOnABusyChatWaitsForItAndAVerifierNeedsClaude) {
  queue();
  Json goal = start();
  EXPECT_EQ(goal["status"], "waiting");
  EXPECT_EQ(goal["waiting"], "followup");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE source = 'goal'"), 0);
  engine.ok("goal_stop", json::write(Json{{"goalId", goal["id"]}}));
  engine.core()->claude_program = "no-such-claude-here";
  EXPECT_EQ(start_error({}), "The goal verifier needs the Claude CLI; use a check command instead");
  EXPECT_EQ(count("SELECT COUNT(*) FROM goals"), 1);
}

// A turn and the lease of the item it is handed go in together: with the lease refused, no turn
// works an item still free for the next turn to take. The goal pauses saying why; resumed, the
// item goes to exactly one turn.
TEST_F(GoalStart, ATurnAndItsItemsLeaseGoInTogetherOrTheGoalPausesSayingWhy) {
  engine.exec("UPDATE agents SET access = 'readonly' WHERE id = '" + id + "'");  // items handed out with the turn
  engine.exec("CREATE TRIGGER refuse_lease BEFORE UPDATE OF lease_task ON goal_items "
              "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  Json goal = start({{"mode", "batch"}, {"check", {{"kind", "none"}}}, {"items", Json::array({"first item", "second"})}});
  EXPECT_EQ(goal["status"], "paused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(text("SELECT content FROM messages WHERE role = 'system' ORDER BY id DESC LIMIT 1"),
            "Goal paused: its next turn could not be queued (disk I/O error)");
  engine.exec("DROP TRIGGER refuse_lease");
  // A resume the database refuses says so, and the chat hears of no resume.
  engine.exec("CREATE TRIGGER refuse_resume BEFORE UPDATE OF resumed_at ON goals "
              "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  EXPECT_EQ(engine.error("goal_resume", json::write(Json{{"goalId", goal["id"]}})), "disk I/O error");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE content = 'Goal resumed'"), 0);
  engine.exec("DROP TRIGGER refuse_resume");
  Json resumed = engine.ok("goal_resume", json::write(Json{{"goalId", goal["id"]}}));
  EXPECT_EQ(resumed["status"], "running");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE prompt LIKE '%first item%'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM goal_items i JOIN tasks t ON t.id = i.lease_task "
                  "WHERE i.status = 'in_flight' AND t.prompt LIKE '%first item%'"),
            1);
}

}  // namespace
}  // namespace pellakin::goals
