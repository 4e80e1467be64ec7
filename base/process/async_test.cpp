// Children raced against each other's ends and against a stop, on a multi-threaded pool.
#include "base/process/async.hpp"
#include "base/process/command_output_made_input.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <string>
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

// A child's input made while it starts: the child runs before the text exists, then gets it
// whole; a making that outlasts the limit ends the child as a slow child does.
TEST(CommandOutputMadeInput, TheChildStartsBeforeItsInputAndGetsItWhole) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::ThreadPool pool;
  const std::string started = fmt::format("/tmp/pk-made-input-{}", ::getpid());
  ::unlink(started.c_str());
  bool seen_started = false;
  MadeInput make = [&]() -> asio::awaitable<std::string> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 10000 && ::access(started.c_str(), F_OK) != 0; ++i) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    seen_started = ::access(started.c_str(), F_OK) == 0;
    co_return std::string(100000, 'x') + "end\n";
  };
  Command cat("/bin/sh");
  cat.args({"-c", "touch \"$0\" && cat", started});
  auto out = async::spawn_future(pool.executor(), command_output_made_input(cat, 60s, std::move(make))).get();
  ::unlink(started.c_str());
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(seen_started);
  EXPECT_EQ(out->out, std::string(100000, 'x') + "end\n");

  MadeInput never = []() -> asio::awaitable<std::string> {
    asio::steady_timer long_wait(co_await asio::this_coro::executor, 60s);
    co_await long_wait.async_wait(asio::use_awaitable);
    co_return std::string();
  };
  Command waiting("/bin/cat");
  auto cut = async::spawn_future(pool.executor(), command_output_made_input(waiting, 200ms, std::move(never))).get();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), std::string(timed_out_text));
}

asio::awaitable<void> at_once() { co_return; }

// Races of the reader against a branch that wins at once, so that reads complete in passes the
// race was lost in: nothing they read may go missing, nor an overlong line's end come out.
asio::awaitable<std::vector<std::string>> lose_races(std::size_t max_line) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) co_return std::vector<std::string>{"the pipe failed"};
  AsyncLineReader reader(co_await asio::this_coro::executor, UniqueFd(ends[0]), max_line);
  UniqueFd in(ends[1]);
  std::vector<std::string> seen;
  auto race_once = [&]() -> asio::awaitable<void> {
    auto raced = async::race(reader.next_line(), at_once());
    auto won = co_await std::move(raced);
    if (won.index() == 0 && std::get<0>(won)) seen.push_back(*std::get<0>(won));
  };
  auto put = [&](const std::string& text) { return ::write(in.get(), text.data(), text.size()) == ssize_t(text.size()); };
  for (std::size_t i = 0; i < 50; ++i) {
    if (!put(std::to_string(i) + "\n")) co_return std::vector<std::string>{"the pipe failed"};
    // A line read in a lost race comes out in a later one; a line lost never does.
    for (int tries = 0; tries < 5 && seen.size() <= i; ++tries) co_await race_once();
  }
  // A line past the limit, read in lost races and abandoned while it is being dropped.
  if (!put(std::string(2 * max_line, 'l'))) co_return std::vector<std::string>{"the pipe failed"};
  for (int i = 0; i < 4; ++i) co_await race_once();
  if (!put("end of the long line\nafter\n")) co_return std::vector<std::string>{"the pipe failed"};
  in.reset();
  while (auto line = co_await reader.next_line()) seen.push_back(*line);
  co_return seen;
}

std::string fmt_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "|";
  return out;
}

TEST(AsyncLineReader, AReadInAPassTheRaceWasLostInKeepsItsLines) {
  testing::ThreadPool pool;
  auto seen = async::spawn_future(pool.executor(), lose_races(64)).get();
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(std::to_string(i));
  expected.push_back("after");
  EXPECT_EQ(fmt_lines(seen), fmt_lines(expected));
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
  int raced = 0, lines = 0;
  for (; raced < races_per_child; ++raced) {
    asio::steady_timer stop(pool, std::chrono::microseconds((round + raced) % 7 * 150));
    auto race = async::race(reader.next_line(), async_exit_ready(*child), stop.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto won = co_await std::move(race);
    if (won.index() == 0 && std::get<0>(won)) lines += *std::get<0>(won) == "x" ? 1 : 100;
  }
  // The one line comes out once, whichever branch won the pass it was read in.
  while (auto rest = co_await reader.next_line()) lines += *rest == "x" ? 1 : 100;
  auto status = co_await async_wait(*child);
  co_return status && status->success() && lines == 1 ? raced : -1;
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

// Exit waits of short children end while waits of long ones are abandoned, side by side on the
// pool, so pidfd numbers come back at once: no wait may take a running child for ended.
asio::awaitable<int> watch_running_child(Child& child, asio::any_io_executor pool) {
  int taken_for_ended = 0;
  for (int i = 0; i < 400; ++i) {
    asio::steady_timer stop(pool, std::chrono::microseconds(i % 5 * 100));
    auto race = async::race(async_exit_ready(child), stop.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto won = co_await std::move(race);
    if (won.index() == 0 && std::get<0>(won)) ++taken_for_ended;
  }
  co_return taken_for_ended;
}

asio::awaitable<bool> short_child_ends() {
  auto child = Command("/bin/true").spawn();
  if (!child) co_return false;
  bool ended = co_await async_exit_ready(*child);
  auto status = co_await async_wait(*child);
  co_return ended && status && status->success();
}

// Six long children, each watched by `watch` (which counts the times it took its child for
// ended), while 240 short children end beside them.
template <class Watch>
void expect_no_running_child_taken_for_ended(Watch watch) {
  testing::ThreadPool pool;
  std::vector<Child> running;
  for (int i = 0; i < 6; ++i) {
    auto child = Command("/bin/sleep").arg("60").spawn();
    ASSERT_TRUE(child) << child.error();
    running.push_back(std::move(*child));
  }
  std::vector<std::future<int>> watches;
  for (auto& child : running) watches.push_back(async::spawn_future(pool.executor(), watch(child, pool.executor())));
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<std::future<bool>> ends;
    for (int i = 0; i < 12; ++i) ends.push_back(async::spawn_future(pool.executor(), short_child_ends()));
    for (auto& f : ends) EXPECT_TRUE(f.get());
  }
  for (auto& w : watches) EXPECT_EQ(w.get(), 0);
  for (auto& child : running) EXPECT_TRUE(child.running());
}

TEST(AsyncExit, AWaitNeverTakesARunningChildForEnded) { expect_no_running_child_taken_for_ended(watch_running_child); }


// A turn's read loop races one watch against its reads round after round: the end of a child
// that prints and exits while the reads keep winning is seen, and every line still comes out.
asio::awaitable<std::string> watch_beside_reads() {
  Command c("/bin/sh");
  c.arg("-c").arg("for i in 1 2 3 4 5 6 7 8; do echo $i; done").std_out(Stdio::pipe);
  auto child = c.spawn();
  if (!child) co_return "the child did not start";
  auto strand = co_await asio::this_coro::executor;
  ExitWatch watch(strand, *child);
  AsyncLineReader reader(strand, std::move(child->stdout_pipe()));
  int lines = 0;
  bool output_ended = false;
  while (!watch.ended()) {
    if (output_ended) {
      if (!co_await watch.wait()) co_return "a wait nobody abandoned gave false";
      continue;
    }
    auto raced = async::race(reader.next_line(), watch.wait());
    auto won = co_await std::move(raced);
    if (won.index() == 0) {
      if (std::get<0>(won)) ++lines;
      else output_ended = true;
    } else if (!std::get<1>(won)) {
      co_return "a wait that won gave false";
    }
  }
  while (co_await reader.next_line()) ++lines;
  if (!co_await watch.wait()) co_return "a wait after the end gave false";
  auto status = co_await async_wait(*child);
  co_return fmt::format("lines {} status {}", lines, status && status->success() ? "0" : "lost");
}

TEST(ExitWatch, SeesTheEndOnceWhileLinesKeepComing) {
  testing::ThreadPool pool;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(async::spawn_future(pool.executor(), watch_beside_reads()).get(), "lines 8 status 0");
  }
}

// An end that comes while every wait of the watch was abandoned is seen by the next one.
asio::awaitable<bool> end_between_waits() {
  Command c("/bin/sh");
  c.arg("-c").arg("read line; exit 0").std_in(Stdio::pipe);
  auto child = c.spawn();
  if (!child) co_return false;
  ExitWatch watch(co_await asio::this_coro::executor, *child);
  for (int i = 0; i < 20; ++i) {
    auto raced = async::race(watch.wait(), at_once());
    (void)co_await std::move(raced);
  }
  if (watch.ended()) co_return false;  // it is still reading
  child->stdin_pipe().reset();
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT);  // ended, not reaped
  const bool seen = co_await watch.wait();
  auto status = co_await async_wait(*child);
  co_return seen && status && status->success();
}

TEST(ExitWatch, AnEndBetweenTwoWaitsIsSeenByTheNext) {
  testing::ThreadPool pool;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(async::spawn_future(pool.executor(), end_between_waits()).get());
}

// Watches of long children raced against short timers, while short children end beside them
// and their pidfd numbers come back at once: no watch takes a running child for ended.
asio::awaitable<int> keep_watching(Child& child, asio::any_io_executor pool) {
  ExitWatch watch(co_await asio::this_coro::executor, child);
  int taken_for_ended = 0;
  for (int i = 0; i < 400; ++i) {
    asio::steady_timer stop(pool, std::chrono::microseconds(i % 5 * 100));
    auto race = async::race(watch.wait(), stop.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto won = co_await std::move(race);
    if (won.index() == 0 && std::get<0>(won)) ++taken_for_ended;
  }
  co_return taken_for_ended + (watch.ended() ? 1 : 0);
}

TEST(ExitWatch, NeverTakesARunningChildForEnded) { expect_no_running_child_taken_for_ended(keep_watching); }

}  // namespace
}  // namespace pellakin::process
