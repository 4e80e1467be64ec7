// Children raced against each other's ends and against a stop, on a multi-threaded pool.
#include "base/process/async.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>
#include <vector>

#include "base/async/race.hpp"
#include "base/testing/thread_pool.hpp"

namespace pellakin::process {
namespace {

using namespace std::chrono_literals;

TEST(RunAsync, TheTimeLimitCoversAChildThatClosedItsOutput) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::ThreadPool pool;
  RunOptions limit{.timeout = 200ms};
  Command quiet("/bin/sh");
  quiet.arg("-c").arg("exec >&- 2>&-; sleep 30");
  auto out = async::spawn_future(pool.executor(), run_async(quiet, limit)).get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->status.signal, SIGKILL);

  Command fine("/bin/sh");
  fine.arg("-c").arg("echo out; echo err >&2; exit 3");
  RunOptions generous{.timeout = 60s};
  auto done = async::spawn_future(pool.executor(), run_async(fine, generous)).get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->timed_out);
  EXPECT_EQ(done->out, "out\n");
  EXPECT_EQ(done->err, "err\n");
  EXPECT_EQ(done->status.code, 3);
}

// Races of a short child's output, its exit and a stop that comes at about the same time from
// another thread, again and again until the child has been seen out; then it is reaped.
constexpr int races_per_child = 10;

asio::awaitable<int> short_races(int round, asio::any_io_executor pool) {
  Command c("/bin/echo");
  c.arg("x").std_out(Stdio::pipe);
  auto child = c.spawn();
  if (!child) co_return -1;
  AsyncLineReader reader(co_await asio::this_coro::executor, std::move(child->stdout_pipe()));
  int raced = 0;
  for (; raced < races_per_child; ++raced) {
    asio::steady_timer stop(pool, std::chrono::microseconds((round + raced) % 7 * 150));
    auto race = async::race(reader.next_line(), async_exit_ready(*child), stop.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_await std::move(race);
  }
  auto status = co_await async_wait(*child);
  co_return status && status->success() ? raced : -1;
}

TEST(AsyncRace, ThousandsOfShortRacesEndCleanly) {
  testing::ThreadPool pool;
  constexpr int children = 200, together = 16;
  int races = 0;
  for (int start = 0; start < children; start += together) {
    std::vector<std::future<int>> running;
    for (int i = start; i < std::min(start + together, children); ++i) {
      running.push_back(async::spawn_future(pool.executor(), short_races(i, pool.executor())));
    }
    for (auto& f : running) {
      int n = f.get();
      ASSERT_GE(n, 0);
      races += n;
    }
  }
  EXPECT_EQ(races, children * races_per_child);
}

}  // namespace
}  // namespace pellakin::process
