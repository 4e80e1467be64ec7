// The owner's listing of routing decisions over seeded rows of a real engine database.
#include "engine/src/run/route_log.hpp"

#include <gtest/gtest.h>

#include "engine/testing/test_engine.hpp"

namespace pellakin::run {
namespace {

struct RouteLogFixture : ::testing::Test {
  RouteLogFixture() {
    engine.add_agent("a1");
    engine.add_agent("a2");
  }
  void seed(int rows, const std::string& agent = "a1") {
    for (int i = 0; i < rows; ++i) {
      // Timestamps run backwards, so the order must come from the ids.
      engine.exec_args(
          "INSERT INTO route_log (ts, agent_id, thread_key, task_id, tier, source, reason, confidence, model_from, "
          "model_to, applied) VALUES (?1, ?2, 7, 3, 'light', 'rule', 'simple turn', 0.5, 'opus', 'haiku', 2)",
          int64_t{10'000 - i}, agent);
    }
  }
  Json list(const std::string& args) {
    auto r = engine.call("list_route_log", args);
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(*r).value() : Json();
  }
  pellakin::testing::TestEngine engine;
};

TEST_F(RouteLogFixture, LimitsAndOrder) {
  seed(600);
  seed(3, "a2");
  struct {
    std::string args;
    std::size_t rows;
  } cases[] = {
      {R"({"agentId":"a1"})", 100},           {R"({"agentId":"a1","limit":null})", 100},
      {R"({"agentId":"a1","limit":0})", 1},   {R"({"agentId":"a1","limit":-5})", 1},
      {R"({"agentId":"a1","limit":7})", 7},   {R"({"agentId":"a1","limit":1000})", 500},
      {R"({"agentId":"a2","limit":1000})", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.args).size(), c.rows) << c.args;

  auto rows = list(R"({"agentId":"a1","limit":3})");
  int64_t newest = std::stoll(engine.scalar("SELECT MAX(id) FROM route_log WHERE agent_id = 'a1'"));
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i]["id"].get<int64_t>(), newest - static_cast<int64_t>(i));
  EXPECT_EQ(json::write(rows[0]),
            R"({"id":)" + std::to_string(newest) +
                R"(,"ts":9401,"agentId":"a1","threadKey":7,"taskId":3,"tier":"light","source":"rule","reason":"simple turn",)"
                R"("confidence":0.5,"modelFrom":"opus","modelTo":"haiku","applied":true})");
}

TEST_F(RouteLogFixture, NullsEmptyAndErrors) {
  engine.exec(
      "INSERT INTO route_log (ts, agent_id, thread_key, source, reason) VALUES (5, 'a1', 0, 'auto', 'kept')");
  EXPECT_EQ(*engine.call("list_route_log", R"({"agentId":"a1"})"),
            R"([{"id":1,"ts":5,"agentId":"a1","threadKey":0,"taskId":null,"tier":null,"source":"auto","reason":"kept",)"
            R"("confidence":null,"modelFrom":null,"modelTo":null,"applied":false}])");
  EXPECT_EQ(*engine.call("list_route_log", R"({"agentId":"a2"})"), "[]");
  EXPECT_EQ(engine.call("list_route_log", R"({"agentId":"nobody"})").error(), "agent not found");
  EXPECT_EQ(engine.call("list_route_log", R"({})").error(),
            "invalid args `agentId` for command `list_route_log`: command list_route_log missing required key agentId");
  EXPECT_FALSE(engine.call("list_route_log", R"({"agentId":"a1","limit":"5"})"));

  // A row that does not read fails the whole listing.
  engine.exec("INSERT INTO route_log (ts, agent_id, thread_key, source, reason) VALUES ('soon', 'a1', 0, 's', 'r')");
  auto broken = engine.call("list_route_log", R"({"agentId":"a1"})");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error(), "agent not found");
}

}  // namespace
}  // namespace pellakin::run
