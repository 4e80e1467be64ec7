#include "engine/src/agent/queue_order.hpp"

#include <gtest/gtest.h>

#include "engine/testing/admin_engine.hpp"

namespace pellakin::agent {
namespace {

class QueueOrder : public pellakin::testing::AgentQueueTest {
 protected:
  // Tasks A, B and C with queue orders 5, 7 and 9.
  void SetUp() override {
    AgentQueueTest::SetUp();
    for (int64_t order : {5, 7, 9}) {
      int64_t t = queue();
      engine.exec("UPDATE tasks SET queue_order = " + std::to_string(order) + " WHERE id = " + std::to_string(t));
      abc.push_back(t);
    }
    engine.clear_events();
  }
  std::string reorder(int64_t task, std::optional<int64_t> before) {
    std::string args = R"({"taskId":)" + std::to_string(task) +
                       (before ? R"(,"beforeTaskId":)" + std::to_string(*before) : std::string()) + "}";
    auto answer = engine.call("reorder_queued", args);
    return answer ? *answer : "error: " + answer.error();
  }
  // The tasks' queue orders, in A, B, C order.
  std::vector<int64_t> orders() {
    std::vector<int64_t> out;
    for (int64_t t : abc) out.push_back(engine.value<int64_t>("SELECT queue_order FROM tasks WHERE id = ?1", t));
    return out;
  }
  std::vector<int64_t> abc;
};

TEST_F(QueueOrder, TheQueuesOwnOrdersAreHandedOutInTheNewOrder) {
  EXPECT_EQ(reorder(abc[2], abc[0]), "null");
  EXPECT_EQ(orders(), (std::vector<int64_t>{7, 9, 5}));
  auto moved = engine.events("agent://task");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["id"], abc[2]);

  EXPECT_EQ(reorder(abc[2], std::nullopt), "null");
  EXPECT_EQ(orders(), (std::vector<int64_t>{5, 7, 9}));
  engine.clear_events();
  EXPECT_EQ(reorder(abc[1], abc[1]), "null");
  EXPECT_EQ(orders(), (std::vector<int64_t>{5, 7, 9}));
  EXPECT_EQ(engine.events("agent://task").size(), 1u);
  EXPECT_EQ(reorder(abc[1], std::nullopt), "null");
  EXPECT_EQ(orders(), (std::vector<int64_t>{5, 9, 7}));
}

TEST_F(QueueOrder, OnlyQueuedTasksMove) {
  engine.exec("UPDATE tasks SET status = 'running' WHERE id = " + std::to_string(abc[0]));
  engine.clear_events();
  EXPECT_EQ(reorder(abc[0], std::nullopt), "error: Task is not queued");
  EXPECT_EQ(reorder(abc[2], abc[0]), "error: Task is not queued");
  EXPECT_EQ(reorder(abc[2], 999), "error: Task is not queued");
  EXPECT_EQ(orders(), (std::vector<int64_t>{5, 7, 9}));
  EXPECT_TRUE(engine.events().empty());
}

}  // namespace
}  // namespace pellakin::agent
