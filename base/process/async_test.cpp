// Children raced against each other's ends and against a stop, on a multi-threaded pool.
#include "base/process/async.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>
#include <vector>

#include "base/async/race.hpp"

namespace pellakin::process {
namespace {

using namespace std::chrono_literals;

class Pool {
 public:
  Pool() {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~Pool() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread threads_[4];
};

TEST(RunAsync, TheTimeLimitCoversAChildThatClosedItsOutput) {
  ::signal(SIGPIPE, SIG_IGN);
  Pool pool;
  RunOptions limit{.timeout = 200ms};
  Command quiet("/bin/sh");
  quiet.arg("-c").arg("exec >&- 2>&-; sleep 30");
  auto out = async::spawn_future(pool.executor(), run_async(quiet, limit)).get();
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->status.signal, SIGKILL);

  Command fine("/bin/sh");
  fine.arg("-c").arg("echo out; echo err >&2; exit 3");
  auto done = async::spawn_future(pool.executor(), run_async(fine, limit)).get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->timed_out);
  EXPECT_EQ(done->out, "out\n");
  EXPECT_EQ(done->err, "err\n");
  EXPECT_EQ(done->status.code, 3);
}

// One race of a short child's output end, its exit and a stop that comes at about the same time
// from another thread; the child is then reaped whichever won.
asio::awaitable<int> short_race(int round, asio::any_io_executor pool) {
  Command c("/bin/sh");
  c.arg("-c").arg("echo x").std_out(Stdio::pipe);
  auto child = c.spawn();
  if (!child) co_return -1;
  AsyncLineReader reader(co_await asio::this_coro::executor, std::move(child->stdout_pipe()));
  auto read_to_end = [&]() -> asio::awaitable<void> {
    while (co_await reader.next_line()) {
    }
  };
  asio::steady_timer stop(pool, std::chrono::microseconds(round % 7 * 150));
  auto raced = async::race(read_to_end(), async_exit_ready(*child), stop.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto r = co_await std::move(raced);
  auto status = co_await async_wait(*child);
  co_return status ? static_cast<int>(r.index()) : -1;
}

TEST(AsyncRace, ThousandsOfShortRacesEndCleanly) {
  Pool pool;
  constexpr int rounds = 2000, together = 16;
  int won[3] = {0, 0, 0};
  for (int start = 0; start < rounds; start += together) {
    std::vector<std::future<int>> running;
    for (int i = start; i < start + together; ++i) running.push_back(async::spawn_future(pool.executor(), short_race(i, pool.executor())));
    for (auto& f : running) {
      int winner = f.get();
      ASSERT_GE(winner, 0);
      ++won[winner];
    }
  }
  EXPECT_EQ(won[0] + won[1] + won[2], rounds);
}

}  // namespace
}  // namespace pellakin::process
