#include "base/rt/inline_slot.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace pellakin::rt {
namespace {

// A job runs at once only while the slot is free and `here` is set; else it is left untouched
// for its caller to run elsewhere. A job that throws is an error, and frees the slot.
TEST(InlineSlot, RunNowRunsOnlyAFreeSlotsJob) {
  InlineSlot slot;
  int runs = 0;
  auto job = [&runs] { return ++runs; };
  auto answer = [](const std::optional<Result<int>>& got) { return got && *got ? **got : -1; };
  EXPECT_EQ(answer(slot.run_now(job, true)), 1);
  EXPECT_FALSE(slot.run_now(job, false).has_value());
  {
    // Held by a job on another thread until released.
    std::promise<void> running;
    std::promise<void> release;
    auto holding = [&] {
      running.set_value();
      release.get_future().wait();
      return 0;
    };
    std::thread holder([&] { (void)slot.run_now(holding, true); });
    running.get_future().wait();
    EXPECT_FALSE(slot.run_now(job, true).has_value());
    release.set_value();
    holder.join();
  }
  EXPECT_EQ(runs, 1);
  auto throwing = []() -> int { throw std::runtime_error("no row"); };
  auto failed = slot.run_now(throwing, true);
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error(), "blocking task failed: no row");
  EXPECT_EQ(answer(slot.run_now(job, true)), 2);
}

}  // namespace
}  // namespace pellakin::rt
