#include "base/async/strand.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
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

}  // namespace
}  // namespace pellakin::async
