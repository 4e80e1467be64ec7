#include "engine/src/coding_git/git_diff_runner.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/race.hpp"
#include "base/process/async.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_output.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::coding_git {

namespace {

namespace asio = boost::asio;

constexpr std::string_view diff_timed_out = "git diff timed out";

// Reads until the end of the output or until more than `cap` bytes came (at most cap + 1 kept).
asio::awaitable<void> read_diff_capped(asio::posix::stream_descriptor& pipe, std::string& into, std::size_t cap) {
  char chunk[65536];
  while (into.size() <= cap) {
    boost::system::error_code ec;
    const std::size_t want = std::min(sizeof chunk, cap + 1 - into.size());
    std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk, want), asio::redirect_error(asio::use_awaitable, ec));
    into.append(chunk, n);
    if (ec) co_return;
  }
}

// Reads to the end (or a cancel), keeping the last `cap` bytes: git's error output.
asio::awaitable<void> read_tail(asio::posix::stream_descriptor& pipe, std::string& into, std::size_t cap) {
  char chunk[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    into.append(chunk, n);
    if (into.size() > cap) into.erase(0, into.size() - cap);
    if (ec) co_return;
  }
}

std::chrono::steady_clock::duration diff_time_left(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  return left < std::chrono::steady_clock::duration::zero() ? std::chrono::steady_clock::duration::zero() : left;
}

}  // namespace

rt::Task<Result<GitDiffOutput>> run_git_diff(GitDiffCommand diff, std::chrono::steady_clock::time_point deadline) {
  diff.command.std_in(process::Stdio::null)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe)
      .new_process_group(true);
  auto spawned = diff.command.spawn();
  if (!spawned) co_return std::unexpected(spawned.error());
  // Dropping the handle while git runs kills its group and reaps it: every early return below
  // leaves no git behind.
  process::Child child = std::move(*spawned);
  if (!child.stdout_pipe()) co_return fail("git diff has no output");
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, child.stdout_pipe().release());
  std::optional<asio::posix::stream_descriptor> err;
  if (child.stderr_pipe()) err.emplace(executor, child.stderr_pipe().release());

  std::string bytes, errors;
  // Both streams at once, so that a long run of warnings never stops git; once the output is cut
  // at the cap, its errors are not waited for.
  auto both = [&]() -> asio::awaitable<void> {
    if (!err) co_return co_await read_diff_capped(out, bytes, diff.cap);
    auto output = [&]() -> asio::awaitable<void> {
      co_await read_diff_capped(out, bytes, diff.cap);
      if (bytes.size() > diff.cap) {
        boost::system::error_code ignored;
        err->close(ignored);
      }
    };
    co_await async::all(output(), read_tail(*err, errors, 16384));
  };
  auto reading = async::race(both(), rt::sleep_for(diff_time_left(deadline)));
  auto read = co_await std::move(reading);
  if (read.index() == 1) co_return fail(std::string(diff_timed_out));
  if (bytes.size() > diff.cap) {
    bytes.resize(diff.cap);
    co_return GitDiffOutput{text::lossy_utf8(bytes), true};
  }
  auto waiting = async::race(process::async_exit_ready(child), rt::sleep_for(diff_time_left(deadline)));
  auto ended = co_await std::move(waiting);
  if (ended.index() == 1) co_return fail(std::string(diff_timed_out));
  auto status = child.wait();
  if (!status) co_return std::unexpected(status.error());
  if (status->signal != 0 || (status->code != 0 && status->code != 1)) {
    // git's own reason, in the words the other reads use (a partial clone's missing object).
    process::CommandOutput failed;
    failed.code = status->code;
    failed.err = std::move(errors);
    std::string why = git_output_lines(failed);
    co_return fail(why.empty() ? std::string("git diff failed") : why);
  }
  co_return GitDiffOutput{text::lossy_utf8(bytes), false};
}

}  // namespace pellakin::coding_git
