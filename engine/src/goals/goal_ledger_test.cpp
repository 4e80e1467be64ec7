#include "engine/src/goals/goal_ledger.hpp"

#include <gtest/gtest.h>

#include "base/fs/files.hpp"
#include "engine/testing/goals_fixture.hpp"

namespace pellakin::goals {
namespace {

class GoalLedger : public GoalsTest {
 protected:
  std::string file(int64_t goal) {
    auto text = fs::read_file_if_exists(engine.dir() / "goals" / (std::to_string(goal) + ".md"));
    return text && *text ? **text : std::string("(none)");
  }
};

TEST_F(GoalLedger, TheFileHoldsTheNewest500LinesAndEachLineIsPublished) {
  const int64_t g = start()["id"].get<int64_t>();
  engine.clear_events();
  for (int i = 2; i <= 600; ++i) add_goal_event(*engine.core(), g, std::nullopt, "note", "line " + std::to_string(i));
  EXPECT_EQ(engine.events("agent://goal_event").size(), 599u);
  const std::string ledger = file(g);
  const auto at = ledger.find("## Ledger\n\n") + 11;
  const std::string first_line = ledger.substr(at, ledger.find('\n', at) - at);
  EXPECT_TRUE(first_line.starts_with("- ") && first_line.ends_with(" [note] line 101")) << first_line;
  EXPECT_TRUE(ledger.ends_with("[note] line 600\n"));
  EXPECT_FALSE(std::filesystem::exists(engine.dir() / "goals" / (std::to_string(g) + ".md.partial")));

  auto page = [&](std::optional<int64_t> before, std::optional<int64_t> limit) {
    return list_goal_events(*engine.core(), g, before, limit).value();
  };
  EXPECT_EQ(page(std::nullopt, std::nullopt).size(), 100u);
  EXPECT_EQ(page(std::nullopt, 0).size(), 1u);
  EXPECT_EQ(page(std::nullopt, 1000).size(), 500u);
  auto older = page(5, 10);
  ASSERT_EQ(older.size(), 4u);
  EXPECT_EQ(older.front().id, 1);
  EXPECT_EQ(older.back().id, 4);
  EXPECT_EQ(list_goal_events(*engine.core(), 999, std::nullopt, std::nullopt).error(), "Goal not found");
}

TEST_F(GoalLedger, AnEventOfNoGoalIsDroppedAndEventsCarrySortedKeys) {
  engine.clear_events();
  add_goal_event(*engine.core(), 42, std::nullopt, "note", "x");
  EXPECT_EQ(count("SELECT COUNT(*) FROM goal_events"), 0);
  EXPECT_TRUE(engine.events().empty());
  EXPECT_EQ(file(42), "(none)");

  const int64_t g = start()["id"].get<int64_t>();
  auto goals = engine.events("agent://goal");
  ASSERT_FALSE(goals.empty());
  EXPECT_EQ(json::write(goals.back()).substr(0, 40), R"({"agentId":")" + id.substr(0, 28));
  auto lines = engine.events("agent://goal_event");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(json::write(lines.front()).substr(0, 10), R"({"goalId":)");
  EXPECT_EQ(lines.front()["goalId"], g);
}

TEST_F(GoalLedger, StoredValuesReadWithTheirDefaultsAndTheClockRuns) {
  const int64_t g = start()["id"].get<int64_t>();
  engine.exec("UPDATE goals SET max_cost_usd = NULL, max_tokens = NULL, max_wall_ms = 91 * 60000 - 1, resumed_at = 1");
  engine.exec("INSERT INTO goal_items (goal_id, key, input, status, updated_at) VALUES (" + std::to_string(g) +
              ", 'k', 'i', 'pending', 1)");
  Json goal = engine.ok("goal_get", json::write(Json{{"agentId", id}}));
  EXPECT_EQ(goal["budgets"]["maxCostUsd"], 5.0);
  EXPECT_EQ(goal["budgets"]["maxTokens"], 5000000);
  EXPECT_EQ(goal["budgets"]["maxWallMinutes"], 90);
  EXPECT_EQ(goal["items"], nullptr);  // a single goal shows no items
  EXPECT_GT(goal["used"]["activeMs"].get<int64_t>(), 1'000'000'000);
  // Replies keep the declared order.
  std::string keys;
  for (auto it = goal.begin(); it != goal.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys,
            "id agentId threadId condition mode check status reason waiting detail budgets used items options report "
            "createdAt endedAt ");
  engine.exec("UPDATE goals SET turns = 'many'");
  EXPECT_FALSE(engine.call("goal_get", json::write(Json{{"agentId", id}})));
}

}  // namespace
}  // namespace pellakin::goals
