#include "engine/src/goals/goal_tools.hpp"

#include <gtest/gtest.h>

#include "engine/src/goals/goal_items.hpp"
#include "engine/testing/goals_fixture.hpp"

namespace pellakin::goals {
namespace {

class GoalTools : public GoalsTest {
 protected:
  // A batch goal with `items` and its running turn.
  void batch(int items, int per_turn, int retries = 2) {
    Json list = Json::array();
    for (int i = 1; i <= items; ++i) list.push_back("item " + std::to_string(i));
    goal = start({{"mode", "batch"},
                  {"check", {{"kind", "none"}}},
                  {"items", list},
                  {"options", {{"itemsPerTurn", per_turn}, {"itemMaxRetries", retries}}}})["id"]
               .get<int64_t>();
    task = engine.value<int64_t>("SELECT id FROM tasks WHERE source = 'goal'");
    engine.exec("UPDATE tasks SET status = 'running' WHERE id = " + std::to_string(task));
  }
  Result<Json> tool(const std::string& op, Json request = Json::object(), std::optional<int64_t> as_task = {}) {
    request["op"] = op;
    return run_goal_tool(*engine.core(), op, id, as_task ? as_task : std::optional<int64_t>(task), request);
  }
  int64_t goal = 0, task = 0;
};

TEST_F(GoalTools, ARunLeasesUpToItsTurnLimitAndReportsItsItems) {
  batch(3, 2);
  EXPECT_EQ(*tool("goal_enabled"), "batch");
  auto first = tool("goal_next_item");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(json::write(*first), R"({"item":{"attempt":1,"id":1,"input":"item 1"},"left":3})");
  ASSERT_TRUE(tool("goal_next_item"));
  EXPECT_EQ(json::write(*tool("goal_next_item")), R"({"item":null,"left":3,"stop":"Turn item limit reached; end your turn."})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM goal_items WHERE status = 'in_flight'"), 2);

  EXPECT_EQ(json::write(*tool("goal_item_done", {{"id", 1}, {"result", {{"value", 42}}}})), R"({"left":2,"ok":true})");
  EXPECT_EQ(text("SELECT result_json FROM goal_items WHERE id = 1"), R"({"value":42})");
  EXPECT_EQ(tool("goal_item_done", {{"id", 1}, {"result", Json::object()}}).error(), "Item 1 is not yours");
  EXPECT_EQ(tool("goal_item_done", {{"id", 3}, {"result", Json::object()}}).error(), "Item 3 is not yours");
  EXPECT_EQ(tool("goal_item_done", {{"id", 2}, {"result", Json::array()}}).error(), "result must be an object");
  EXPECT_EQ(tool("goal_item_done", {{"id", "2"}}).error(), "id must be an integer");
  EXPECT_EQ(tool("goal_item_failed", {{"id", 2}, {"error", " "}}).error(), "error must not be blank");
  EXPECT_EQ(text("SELECT text FROM goal_events WHERE kind = 'item'"), "Item 1 done");
}

TEST_F(GoalTools, AFailedItemIsRetriedWhileAttemptsLast) {
  batch(1, 10, 2);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_EQ((*tool("goal_next_item"))["item"]["attempt"], attempt);
    // A non-boolean retry counts as absent, so the item is retried while it may be.
    auto again = tool("goal_item_failed", {{"id", 1}, {"error", "timeout"}, {"retry", "false"}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["willRetry"], attempt < 3) << attempt;
  }
  EXPECT_EQ(text("SELECT status || '/' || error FROM goal_items"), "failed/timeout");
  EXPECT_EQ(json::write(*tool("goal_next_item")), R"({"item":null,"left":0,"stop":"No items left."})");
}

TEST_F(GoalTools, AddingItemsNormalisesAddressesAndCountsDuplicates) {
  batch(0, 10);
  auto added = tool("goal_add_items", {{"items", {"https://Example.COM/a/?b=2&a=1#top", "http://example.com/x", "Plain",
                                                  "plain", "  ", "https://example.com/a?a=1&b=2"}}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(json::write(*added), R"({"added":4,"duplicates":1,"total":4})");
  EXPECT_EQ(text("SELECT text FROM goal_events WHERE kind = 'item'"), "Agent added 4 items (1 duplicates)");
  EXPECT_EQ(json::write(*tool("goal_add_items", {{"items", Json::array()}})), R"({"added":0,"duplicates":0,"total":4})");
  EXPECT_EQ(tool("goal_add_items", {{"items", {1}}}).error(), "items must be an array of strings");
  EXPECT_EQ(tool("goal_add_items", {{"items", std::vector<std::string>(501, "x")}}).error(), "At most 500 items per call");
}

TEST_F(GoalTools, ItemKeys) {
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      {"  HTTPS://Example.com/Path/?z=1&&a=2#frag ", "https://example.com/Path?a=2&z=1"},
      {"https://example.com/", "https://example.com"},
      {"https://example.com?q=1", "https://example.com?q=1"},
      {"http://HOST", "http://host"},
      {" Some Text ", "Some Text"},
  };
  for (const auto& c : cases) EXPECT_EQ(goal_item_key(c.in), c.key) << c.in;
}

TEST_F(GoalTools, NotesStatusAndRunsWithoutAGoal) {
  start({{"budgets", {{"maxCostUsd", 5}}}, {"consentUsd", 5}});
  task = engine.value<int64_t>("SELECT id FROM tasks WHERE source = 'goal'");
  engine.exec("UPDATE tasks SET status = 'running' WHERE id = " + std::to_string(task));
  EXPECT_EQ(*tool("goal_enabled"), "single");
  EXPECT_EQ(json::write(*tool("goal_note", {{"text", std::string(500, 'n')}})), R"({"ok":true})");
  EXPECT_EQ(tool("goal_note", {{"text", std::string(501, 'n')}}).error(), "Note is longer than 500 characters");
  EXPECT_EQ(tool("goal_note", {{"text", 5}}).error(), "Note must not be blank");
  engine.exec("UPDATE goals SET cost_usd = 1.5, verifier_cost_usd = 0.5");
  EXPECT_EQ(json::write(*tool("goal_status")),
            R"({"budgetLeftUsd":3.0,"condition":"all done","done":0,"failed":0,"pending":0,"turn":1})");
  EXPECT_EQ(tool("goal_next_item").error(), "This goal has no items");
  EXPECT_EQ(tool("goal_teleport").error(), "unknown goal op");

  const std::string other = engine.ok("create_agent", R"({"name":"Bo","provider":"claude"})")["id"].get<std::string>();
  EXPECT_EQ(run_goal_tool(*engine.core(), "goal_note", other, task, Json::object()).error(), "This run has no goal");
  EXPECT_EQ(*run_goal_tool(*engine.core(), "goal_enabled", other, task, Json::object()), false);
  EXPECT_EQ(tool("goal_status", Json::object(), queue()).error(), "This run has no goal");  // queued, not running
  EXPECT_EQ(run_goal_tool(*engine.core(), "goal_status", id, std::nullopt, Json::object()).error(), "This run has no goal");
  engine.exec("UPDATE goals SET status = 'paused'");
  EXPECT_TRUE(tool("goal_note", {{"text", "still heard"}}));  // a paused goal's run may still report
}

}  // namespace
}  // namespace pellakin::goals
