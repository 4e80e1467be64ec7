#include "engine/src/core/notify.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "engine/src/core/one_shot.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::core {
namespace {

namespace asio = boost::asio;

TEST(Notify, SignalsBeforeAWaitCountAsOne) {
  Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(n.wait_for(std::chrono::milliseconds(10)));
}

TEST(Notify, WakesABlockedThread) {
  Notify n;
  std::thread t([&] { n.wait(); });
  // Whether the signal lands before or during the wait, the thread ends.
  n.notify_one();
  t.join();
}

TEST(Notify, AsyncWaitCompletesOnSignalAndCanBeCancelled) {
  Notify n;
  int woke = 0;
  bool timer_won = false;
  auto body = [&]() -> rt::Task<void> {
    n.notify_one();
    co_await n.async_wait();  // the stored signal
    ++woke;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto r = co_await rt::race(n.async_wait(), t.async_wait(asio::use_awaitable));
    timer_won = r.index() == 1;
    // The cancelled waiter left the queue: the next signal is stored for the next wait.
    n.notify_one();
    co_await n.async_wait();
    ++woke;
  };
  rt::block_on(body());
  EXPECT_EQ(woke, 2);
  EXPECT_TRUE(timer_won);
}

TEST(OneShot, DeliversOneValueOrClosed) {
  {
    auto [tx, rx] = one_shot<int>();
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(rx.recv_blocking(), 7);
  }
  {
    auto [tx, rx] = one_shot<int>();
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  }
  {
    auto [tx, rx] = one_shot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

// A quiet wait that loses its race returns false instead of throwing, and takes nothing: the
// value sent afterwards is still there, and the next quiet wait sees it.
TEST(OneShot, AQuietWaitThatLosesItsRaceEndsWithoutTakingTheValue) {
  auto [tx, rx] = one_shot<int>();
  std::optional<bool> lost, won;
  std::optional<int> value;
  auto body = [&]() -> rt::Task<void> {
    auto waiting = [&]() -> rt::Task<void> { lost = co_await rx.wait_ready_quietly(); };
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await rt::race(waiting(), t.async_wait(asio::use_awaitable));
    tx.send(5);
    won = co_await rx.wait_ready_quietly();
    value = co_await rx.recv();
  };
  rt::block_on(body());
  EXPECT_EQ(lost, std::optional(false));
  EXPECT_EQ(won, std::optional(true));
  EXPECT_EQ(value, std::optional(5));
}

}  // namespace
}  // namespace pellakin::core
