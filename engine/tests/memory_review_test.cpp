// The memory review: every `memoryReview` runs (10, 20 or 40) of a claude agent that may write,
// the engine queues the review turn after the run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/pipeline/run_prompt_texts.hpp"
#include "engine/testing/claude_serve.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

TEST(MemoryReview, TheRunThatReachesTheIntervalQueuesTheReviewWhichCountsNothing) {
  ClaudeServe road(R"({"steps": [{"text": "ok"}, {"done": {}}]})");
  ASSERT_TRUE(road.ready()) << road.why();
  auto settings = road.rpc("get_settings", Json::object());
  ASSERT_TRUE(settings);
  (*settings)["memoryReview"] = 10;
  ASSERT_TRUE(road.rpc("set_settings", *settings)) << json::write(road.rpc_reply("set_settings", *settings));
  const std::string agent = road.add_agent("Ada");
  const std::string reader = road.add_agent("Reader", Json{{"access", "readonly"}});
  ASSERT_FALSE(agent.empty());
  ASSERT_FALSE(reader.empty());
  // Eight runs ago the last review: the next two bring the count to the interval.
  road.sql_exec("UPDATE agents SET turns_since_review = 8 WHERE id = '" + agent + "'");
  auto count = [&](const std::string& id) {
    auto db = road.db();
    return db.query_value<int64_t>("SELECT turns_since_review FROM agents WHERE id = ?1", id).value().value_or(-1);
  };
  auto reviews = [&](const std::string& id) {
    auto db = road.db();
    return db
        .query_value<int64_t>("SELECT COUNT(*) FROM tasks WHERE agent_id = ?1 AND prompt = ?2", id,
                              std::string(pipeline::MEMORY_REVIEW_PROMPT))
        .value()
        .value_or(-1);
  };

  ASSERT_EQ(road.wait_task_end(road.send(agent, "first")), "done");
  EXPECT_EQ(count(agent), 9);
  EXPECT_EQ(reviews(agent), 0);
  ASSERT_EQ(road.wait_task_end(road.send(agent, "second")), "done");
  EXPECT_EQ(count(agent), 0);
  ASSERT_EQ(reviews(agent), 1);
  auto db = road.db();
  const int64_t review =
      db.query_value<int64_t>("SELECT id FROM tasks WHERE agent_id = ?1 AND prompt = ?2", agent,
                              std::string(pipeline::MEMORY_REVIEW_PROMPT))
          .value()
          .value_or(-1);
  // The review runs like any task and is not itself counted.
  ASSERT_EQ(road.wait_task_end(review), "done") << road.fake_log_text();
  EXPECT_EQ(count(agent), 0);

  // An agent that may not write keeps no count.
  ASSERT_EQ(road.wait_task_end(road.send(reader, "third")), "done");
  ASSERT_EQ(road.wait_task_end(road.send(reader, "fourth")), "done");
  EXPECT_EQ(count(reader), 0);
  EXPECT_EQ(reviews(reader), 0);
}

}  // namespace
}  // namespace pellakin::e2e
