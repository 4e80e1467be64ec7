#include <gtest/gtest.h>

#include "engine/testing/admin_engine.hpp"
#include "engine/src/agent/cancel_queued.hpp"

namespace pellakin::agent {
namespace {

class CancelQueued : public pellakin::testing::AgentQueueTest {};

TEST_F(CancelQueued, CancellingAQueuedTaskAnnouncesItOnce) {
  int64_t t = queue();
  engine.core()->usage_holds.with([&](auto& holds) {
    holds[t] = core::UsageHold{.agent_id = id, .task_id = t, .provider = "claude", .reason = "limit", .cause = "limit"};
  });
  engine.clear_events();
  EXPECT_EQ(*engine.call("cancel_queued", R"({"taskId":)" + std::to_string(t) + "}"), "null");
  EXPECT_EQ(status(t), "cancelled");
  auto tasks = engine.events("agent://task");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["status"], "cancelled");
  EXPECT_EQ(engine.events("agent://usage_hold"), std::vector<Json>{Json::array()});
  engine.clear_events();
  EXPECT_EQ(engine.error("cancel_queued", R"({"taskId":)" + std::to_string(t) + "}"), "Task is not queued");
  EXPECT_EQ(engine.error("cancel_queued", R"({"taskId":999})"), "Task is not queued");
  EXPECT_TRUE(engine.events().empty());
}

TEST_F(CancelQueued, RemovingTheLastTurnOfAChatPausesItsGoal) {
  add_goal("running");
  int64_t a = queue(), b = queue();
  ASSERT_TRUE(cancel_queued_task(*engine.core(), a));
  EXPECT_EQ(engine.value<std::string>("SELECT status FROM goals"), "running");  // b still queued
  ASSERT_TRUE(cancel_queued_task(*engine.core(), b));
  EXPECT_EQ(engine.value<std::string>("SELECT status || '/' || reason FROM goals"), "paused/user");
  EXPECT_EQ(engine.value<std::string>("SELECT content FROM messages WHERE role = 'system'"),
            "Goal paused: you removed its next turn from the queue");
}

TEST_F(CancelQueued, RemovingAGoalTurnPausesTheGoalAndItsOtherFollowUps) {
  add_goal("running");
  int64_t prompt = queue(), own = queue("goal"), next = queue("continue");
  ASSERT_TRUE(cancel_queued_task(*engine.core(), own));
  EXPECT_EQ(engine.value<std::string>("SELECT status FROM goals"), "paused");
  EXPECT_EQ(status(next), "cancelled");
  EXPECT_EQ(status(prompt), "queued");
}

}  // namespace
}  // namespace pellakin::agent
