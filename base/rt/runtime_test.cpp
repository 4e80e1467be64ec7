#include "base/rt/runtime.hpp"
#include "base/rt/run_on_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pellakin::rt {
namespace {

// Jobs handed over together, each of the first half waiting for its partner in the second: every
// one needs a thread of its own at once. A job queued behind a waiting one never starts, and its
// partner gives up after a minute (a bound on a hang, not on speed).
TEST(BlockingPool, EveryJobStartsWhileOthersBlock) {
  // Idle threads first: the pool must not count one twice.
  constexpr int warm = 4;
  auto started = std::make_shared<std::latch>(warm);
  std::vector<std::future<void>> warming;
  for (int i = 0; i < warm; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    warming.push_back(done->get_future());
    submit_blocking([started, done] {
      started->arrive_and_wait();
      done->set_value();
    });
  }
  for (auto& w : warming) w.get();

  constexpr int pairs = 16;
  std::vector<std::shared_ptr<std::promise<void>>> partners;
  std::vector<std::future<bool>> waited;
  for (int i = 0; i < pairs; ++i) {
    auto partner = std::make_shared<std::promise<void>>();
    auto result = std::make_shared<std::promise<bool>>();
    waited.push_back(result->get_future());
    submit_blocking([ran = partner->get_future().share(), result] {
      result->set_value(ran.wait_for(std::chrono::minutes(1)) == std::future_status::ready);
    });
    partners.push_back(std::move(partner));
  }
  for (auto& partner : partners) submit_blocking([partner] { partner->set_value(); });
  int partnered = 0;
  for (auto& w : waited) partnered += w.get() ? 1 : 0;
  EXPECT_EQ(partnered, pairs);
}

// The shapes a job's answer comes back in: a plain value wrapped, a Result passed through (its
// error too), void as success, a throw as the error text.
TEST(RunBlocking, AnswersComeBackAsResults) {
  auto answers = block_on([]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto plain = co_await run_blocking([] { return std::string("plain"); });
    out.push_back(plain ? *plain : "error: " + plain.error());
    auto passed = co_await run_blocking([]() -> Result<int> { return fail("refused"); });
    out.push_back(passed ? "value" : "error: " + passed.error());
    int ran = 0;
    auto done = co_await run_blocking([&ran] { ran = 7; });
    out.push_back(done && ran == 7 ? "void ran" : "void lost");
    auto thrown = co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    out.push_back(thrown ? "value" : "error: " + thrown.error());
    co_return out;
  }());
  EXPECT_EQ(answers, (std::vector<std::string>{"plain", "error: refused", "void ran",
                                               "error: blocking task failed: disk gone"}));
}

// What a job holds is released on the pool's thread, not on the awaiting one.
TEST(RunBlocking, TheJobsCapturesAreReleasedOnThePool) {
  struct Marker {
    std::thread::id* released;
    ~Marker() { *released = std::this_thread::get_id(); }
  };
  std::thread::id released;
  std::thread::id ran;
  auto awaiting = block_on([&]() -> Task<std::thread::id> {
    auto marker = std::shared_ptr<Marker>(new Marker{&released});
    auto job = [marker = std::move(marker), &ran] { ran = std::this_thread::get_id(); };
    auto done = co_await run_blocking(std::move(job));
    EXPECT_TRUE(done.has_value());
    co_return std::this_thread::get_id();
  }());
  EXPECT_EQ(released, ran);
  EXPECT_NE(released, awaiting);
}

// From outside the job runs on a runtime thread and the call returns once it has ended, its
// throw included; from a runtime thread it runs in place, not queued behind the caller's step.
TEST(RunOnRuntime, RunsOnARuntimeThreadAndReturnsOnceItEnded) {
  auto on_runtime = [] { return shared_runtime().get_executor().running_in_this_thread(); };
  bool ran_there = false;
  bool ended = false;
  run_on_runtime([&] {
    ran_there = on_runtime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended = true;
  });
  EXPECT_TRUE(ran_there);
  EXPECT_TRUE(ended);
  EXPECT_THROW(run_on_runtime([] { throw std::runtime_error("refused"); }), std::runtime_error);

  auto in_place = block_on([&]() -> Task<bool> {
    auto caller = std::this_thread::get_id();
    std::thread::id ran;
    run_on_runtime([&] { ran = std::this_thread::get_id(); });
    co_return ran == caller;
  }());
  EXPECT_TRUE(in_place);
}

}  // namespace
}  // namespace pellakin::rt
