#include "base/rt/inline_slot.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace pellakin::rt {
namespace {

enum class Ran { on_the_runtime, on_the_pool, failed };

// Where a job ran: on the caller's runtime threads, or elsewhere (the blocking pool).
Task<Ran> place_job(InlineSlot& slot, bool here, std::function<void()> inside = {}) {
  auto job = [inside = std::move(inside)] {
    if (inside) inside();
    return shared_runtime().get_executor().running_in_this_thread() ? Ran::on_the_runtime : Ran::on_the_pool;
  };
  auto task = slot.run(std::move(job), here);
  auto ran = co_await std::move(task);
  co_return ran ? *ran : Ran::failed;
}

// A job that runs until released; made once it runs.
struct HeldJob {
  std::promise<void> release;
  std::future<Ran> done;

  HeldJob(InlineSlot& slot, bool here) {
    auto running = std::make_shared<std::promise<void>>();
    auto started = running->get_future();
    auto inside = [running, go = release.get_future().share()] {
      running->set_value();
      go.wait();
    };
    done = spawn_future(place_job(slot, here, inside));
    started.wait();
  }
  Ran finish() {
    release.set_value();
    return done.get();
  }
};

// A job alone runs on the caller's executor; while another runs (here or on the pool), a job goes
// to the pool and finishes without waiting for it; `here` unset always goes to the pool.
TEST(InlineSlot, FreeRunsHereTakenGoesToThePool) {
  InlineSlot slot;
  EXPECT_EQ(block_on(place_job(slot, true)), Ran::on_the_runtime);
  EXPECT_EQ(block_on(place_job(slot, false)), Ran::on_the_pool);
  for (bool held_here : {true, false}) {
    HeldJob held(slot, held_here);
    EXPECT_EQ(block_on(place_job(slot, true)), Ran::on_the_pool) << held_here;
    EXPECT_EQ(held.finish(), held_here ? Ran::on_the_runtime : Ran::on_the_pool);
    // Free again.
    EXPECT_EQ(block_on(place_job(slot, true)), Ran::on_the_runtime) << held_here;
  }
}

// Run here, a job lets what its thread has queued already go first unless told nothing waits.
TEST(InlineSlot, AJobHereRunsBehindQueuedWorkUnlessNoneIsExpected) {
  InlineSlot slot;
  auto queued_first = [&](bool others_queued) -> Task<bool> {
    auto strand = co_await asio::this_coro::executor;
    auto queued = std::make_shared<bool>(false);
    asio::post(strand, [queued] { *queued = true; });
    auto job = [queued] { return *queued; };
    auto task = slot.run(std::move(job), true, others_queued);
    auto seen = co_await std::move(task);
    co_return seen && *seen;
  };
  EXPECT_TRUE(block_on(queued_first(true)));
  EXPECT_FALSE(block_on(queued_first(false)));
}

// Run at once, a job runs on the caller's thread only while the slot is free; else it is left
// untouched for run, which takes it to the pool.
TEST(InlineSlot, RunNowRunsOnlyAFreeSlotsJob) {
  InlineSlot slot;
  int runs = 0;
  auto job = [&runs] { return ++runs; };
  auto answer = [](const std::optional<Result<int>>& got) { return got && *got ? **got : -1; };
  EXPECT_EQ(answer(slot.run_now(job, true)), 1);
  EXPECT_FALSE(slot.run_now(job, false).has_value());
  {
    HeldJob held(slot, false);
    EXPECT_FALSE(slot.run_now(job, true).has_value());
    EXPECT_EQ(held.finish(), Ran::on_the_pool);
  }
  EXPECT_EQ(runs, 1);
  auto throwing = []() -> int { throw std::runtime_error("no row"); };
  auto failed = slot.run_now(throwing, true);
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error(), "blocking task failed: no row");
  EXPECT_EQ(answer(slot.run_now(job, true)), 2);
}

// A job that throws is an error, and the slot is free again after it.
TEST(InlineSlot, AThrowingJobIsAnErrorAndFreesTheSlot) {
  InlineSlot slot;
  auto failing = [&]() -> Task<std::string> {
    auto job = []() -> int { throw std::runtime_error("no row"); };
    auto task = slot.run(std::move(job), true);
    auto out = co_await std::move(task);
    co_return out ? std::string("answered") : out.error();
  };
  EXPECT_EQ(block_on(failing()), "blocking task failed: no row");
  EXPECT_EQ(block_on(place_job(slot, true)), Ran::on_the_runtime);
}

}  // namespace
}  // namespace pellakin::rt
