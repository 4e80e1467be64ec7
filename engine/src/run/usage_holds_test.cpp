#include "engine/src/run/usage_holds.hpp"

#include <gtest/gtest.h>

#include "engine/src/core/core.hpp"

namespace pellakin::run {
namespace {

TEST(UsageHolds, SnapshotInTaskOrderAndTakeByAgent) {
  core::Core core;
  core.usage_holds.with([](auto& holds) {
    for (auto [task, agent] : {std::pair{9, "a9"}, {4, "a4"}, {7, "a7"}}) {
      core::UsageHold h;
      h.task_id = task;
      h.agent_id = agent;
      holds[task] = h;
    }
  });
  auto listed = snapshot_usage_holds(core);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].task_id, 4);
  EXPECT_EQ(listed[1].task_id, 7);
  EXPECT_EQ(listed[2].task_id, 9);

  auto taken = core.usage_holds.with([](auto& holds) { return take_usage_hold(holds, "a7"); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->task_id, 7);
  EXPECT_FALSE(core.usage_holds.with([](auto& holds) { return take_usage_hold(holds, "nobody"); }));
  EXPECT_EQ(snapshot_usage_holds(core).size(), 2u);
}

}  // namespace
}  // namespace pellakin::run
