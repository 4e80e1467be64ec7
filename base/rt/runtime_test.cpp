#include "base/rt/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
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

}  // namespace
}  // namespace pellakin::rt
