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

}  // namespace
}  // namespace pellakin::agent
