#include "engine/src/core/prompt_marks.hpp"

#include <gtest/gtest.h>

namespace pellakin::core {
namespace {

TEST(PromptQueue, EffortAndPendingPrompts) {
  EffortMap efforts;
  set_task_effort(efforts, 1, EffortChoice{"high", true});
  set_task_effort(efforts, 2, EffortChoice{"High", false});
  set_task_effort(efforts, 3, EffortChoice{"max", false});
  set_task_effort(efforts, 4, std::nullopt);
  set_task_effort(efforts, 1, EffortChoice{"low", false});
  EXPECT_EQ(task_effort(efforts, 1), (EffortChoice{"low", false}));
  EXPECT_EQ(efforts.by_task.size(), 1u);
  forget_task_effort(efforts, 1);
  forget_task_effort(efforts, 9);
  EXPECT_TRUE(efforts.by_task.empty());

  PendingPromptSet pending;
  locked_set_insert(pending, 7);
  locked_set_insert(pending, 7);
  EXPECT_EQ(pending.ids, std::set<int64_t>{7});
}

}  // namespace
}  // namespace pellakin::chat
