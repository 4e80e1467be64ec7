#include "base/async/strand.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/async/race.hpp"
#include "base/testing/thread_pool.hpp"

namespace pellakin::async {
namespace {

using namespace std::chrono_literals;

TEST(Strand, TellsAStrandFromABareExecutor) {
  asio::io_context io;
  asio::any_io_executor bare = io.get_executor();
  EXPECT_FALSE(is_strand(bare));
  EXPECT_TRUE(is_strand(asio::make_strand(io)));
  EXPECT_TRUE(is_strand(asio::make_strand(bare)));
  EXPECT_THROW(spawn_on(bare, []() -> asio::awaitable<void> { co_return; }()), std::logic_error);
}

asio::awaitable<bool> on_a_strand() { co_return is_strand(co_await asio::this_coro::executor); }

asio::awaitable<int> after(std::chrono::milliseconds d, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return value;
}

TEST(Strand, SpawnedTasksAndRacesRunOnAStrand) {
  testing::ThreadPool pool;
  EXPECT_TRUE(spawn_future(pool.executor(), on_a_strand()).get());
  // Started on the bare pool, as only this test of the one spawning place does (it proves the
  // guard that everything else relies on), a race still runs its branches on a strand.
  auto bare = [&]() -> asio::awaitable<std::pair<bool, std::size_t>> {
    bool outside = is_strand(co_await asio::this_coro::executor);
    auto raced = race(after(1h, 1), on_a_strand(), after(1h, 3));
    auto r = co_await std::move(raced);
    co_return std::pair{outside || !std::get<1>(r), r.index()};
  };
  auto [wrong, winner] = asio::co_spawn(pool.executor(), bare(), asio::use_future).get();
  EXPECT_FALSE(wrong);
  EXPECT_EQ(winner, 1u);

  auto joined = [&]() -> asio::awaitable<std::tuple<int, bool>> {
    auto both = all(after(1ms, 7), on_a_strand());
    co_return co_await std::move(both);
  };
  EXPECT_EQ(spawn_future(pool.executor(), joined()).get(), std::tuple(7, true));
}

// Ends 50 ms after it is cancelled, as a child being stopped does.
asio::awaitable<int> slow_to_stop() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await asio::this_coro::reset_cancellation_state();
  timer.expires_after(50ms);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return 2;
}

asio::awaitable<int> fails_after(std::chrono::milliseconds d, const char* why) {
  co_await after(d, 0);
  throw std::runtime_error(why);
}

TEST(Race, TheFirstBranchToEndWinsWhileALoserIsSlowToStop) {
  testing::ThreadPool pool;
  auto raced = [&]() -> asio::awaitable<std::variant<int, int, int>> {
    auto three = race(after(1ms, 1), slow_to_stop(), after(20ms, 3));
    co_return co_await std::move(three);
  };
  auto won = spawn_future(pool.executor(), raced()).get();
  EXPECT_EQ(won.index(), 0u);
  EXPECT_EQ(std::get<0>(won), 1);

  // A failed branch does not win; when all fail, the first failure is what the race throws.
  auto failing = [&]() -> asio::awaitable<std::variant<int, int>> {
    auto two = race(fails_after(0ms, "first"), after(5ms, 7));
    co_return co_await std::move(two);
  };
  EXPECT_EQ(std::get<1>(spawn_future(pool.executor(), failing()).get()), 7);
  // Caught on the pool: the exception's own count is kept inside the C++ runtime, where
  // ThreadSanitizer cannot see a future hand it over.
  auto all_failing = [&]() -> asio::awaitable<std::string> {
    try {
      auto two = race(fails_after(0ms, "first"), fails_after(5ms, "second"));
      co_await std::move(two);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no failure came out of the race";
  };
  EXPECT_EQ(spawn_future(pool.executor(), all_failing()).get(), "first");

  // A race over a list gives the winner's own value, whatever its place: a failure ends first
  // and does not win, a loser slow to stop is waited for, and a list of one is its branch.
  auto listed = [&]() -> asio::awaitable<int> {
    std::vector<asio::awaitable<int>> list;
    list.push_back(fails_after(0ms, "first"));
    list.push_back(slow_to_stop());
    list.push_back(after(5ms, 9));
    auto raced = race_among(std::move(list));
    co_return co_await std::move(raced);
  };
  EXPECT_EQ(spawn_future(pool.executor(), listed()).get(), 9);
  auto lone = [&]() -> asio::awaitable<int> {
    std::vector<asio::awaitable<int>> list;
    list.push_back(after(1ms, 4));
    auto raced = race_among(std::move(list));
    co_return co_await std::move(raced);
  };
  EXPECT_EQ(spawn_future(pool.executor(), lone()).get(), 4);
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) { co_await after(d, 0); }

TEST(Join, GivesTheValuesInOrderAndTheFirstFailureCancelsTheRest) {
  testing::ThreadPool pool;
  // A void branch adds no value; the others keep their places whatever order they end in.
  auto three = [&]() -> asio::awaitable<std::tuple<int, int>> {
    auto joined = all(after(20ms, 1), pause_for(1ms), after(1ms, 3));
    co_return co_await std::move(joined);
  };
  EXPECT_EQ(spawn_future(pool.executor(), three()).get(), std::tuple(1, 3));
  auto one = [&]() -> asio::awaitable<int> {
    auto joined = all(pause_for(1ms), after(5ms, 9));
    co_return co_await std::move(joined);
  };
  EXPECT_EQ(spawn_future(pool.executor(), one()).get(), 9);

  // The failure ends the join at once: the hour-long branch is cancelled (it then ends
  // normally, so the failure is the only one and comes out as it is).
  auto failing = [&]() -> asio::awaitable<std::string> {
    try {
      auto joined = all(after(1h, 1), fails_after(1ms, "broken"));
      co_await std::move(joined);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no failure came out of the join";
  };
  EXPECT_EQ(spawn_future(pool.executor(), failing()).get(), "broken");
}

}  // namespace
}  // namespace pellakin::async
