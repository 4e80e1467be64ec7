#include "base/rt/blocking_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pellakin::rt {
namespace {

// Many callers at once: every job runs alone, each caller gets its own job's answer, and the
// jobs of one caller keep their order.
TEST(BlockingLane, JobsRunOneAtATimeAndAnswerTheirOwnCaller) {
  BlockingLane lane;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  constexpr int callers = 12;
  constexpr int each = 40;
  auto caller = [&](int who, bool here) -> Task<std::vector<int>> {
    std::vector<int> got;
    for (int i = 0; i < each; ++i) {
      auto job = [&, value = who * 1000 + i] {
        if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        running.fetch_sub(1);
        return value;
      };
      auto task = lane.run(std::move(job), here);
      auto out = co_await std::move(task);
      got.push_back(out ? *out : -1);
    }
    co_return got;
  };
  std::vector<std::future<std::vector<int>>> results;
  for (int who = 0; who < callers; ++who) results.push_back(spawn_future(caller(who, who % 2 == 0)));
  for (int who = 0; who < callers; ++who) {
    auto got = results[who].get();
    ASSERT_EQ(got.size(), std::size_t(each));
    for (int i = 0; i < each; ++i) EXPECT_EQ(got[i], who * 1000 + i);
  }
  EXPECT_EQ(overlaps.load(), 0);
}

// An idle lane runs a job that may stay on its caller's thread there; a busy one queues it
// behind the running job; a job that throws is an error and the lane goes on.
TEST(BlockingLane, IdleRunsHereBusyQueuesFailuresAreErrors) {
  BlockingLane lane;
  auto here_check = [&]() -> Task<bool> {
    auto caller = std::this_thread::get_id();
    auto job = [] { return std::this_thread::get_id(); };
    auto task = lane.run(std::move(job), true);
    auto ran_on = co_await std::move(task);
    co_return ran_on && *ran_on == caller;
  };
  EXPECT_TRUE(block_on(here_check()));

  // A second job asked for while the first holds the lane waits for it, even when it may run
  // on its caller's thread.
  std::promise<void> release;
  std::promise<void> started;
  std::atomic<bool> holding{false};
  auto holder = [&]() -> Task<int> {
    auto job = [&] {
      holding = true;
      started.set_value();
      release.get_future().wait();
      holding = false;
      return 1;
    };
    auto task = lane.run(std::move(job), false);
    auto out = co_await std::move(task);
    co_return out ? *out : -1;
  };
  auto held = spawn_future(holder());
  started.get_future().wait();
  std::promise<void> asking;
  auto queued = [&]() -> Task<bool> {
    auto job = [&] { return !holding.load(); };
    auto task = lane.run(std::move(job), true);
    asking.set_value();
    auto alone = co_await std::move(task);
    co_return alone && *alone;
  };
  auto second = spawn_future(queued());
  asking.get_future().wait();
  release.set_value();
  EXPECT_EQ(held.get(), 1);
  EXPECT_TRUE(second.get());

  auto failing = [&]() -> Task<std::string> {
    auto job = []() -> int { throw std::runtime_error("no row"); };
    auto task = lane.run(std::move(job), true);
    auto out = co_await std::move(task);
    co_return out ? std::string("answered") : out.error();
  };
  EXPECT_EQ(block_on(failing()), "blocking task failed: no row");
  auto after = [&]() -> Task<int> {
    auto job = [] { return 7; };
    auto task = lane.run(std::move(job), false);
    auto out = co_await std::move(task);
    co_return out ? *out : -1;
  };
  EXPECT_EQ(block_on(after()), 7);
}

}  // namespace
}  // namespace pellakin::rt
