#include "base/process/command_output.hpp"
#include "base/process/command_output_made_input.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "base/async/race.hpp"

namespace pellakin::process {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

asio::awaitable<void> read_all(asio::posix::stream_descriptor& pipe, std::string& into) {
  char chunk[65536];
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    into.append(chunk, n);
    if (ec) co_return;
  }
}

// Completes when the process has exited (its pidfd turns readable); the reaping is left to the
// caller so that a cancelled wait never blocks.
asio::awaitable<void> exited(asio::posix::stream_descriptor& pidfd) {
  boost::system::error_code ec;
  co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(use_awaitable, ec));
}

asio::awaitable<void> write_all(asio::posix::stream_descriptor& pipe, std::string_view bytes) {
  boost::system::error_code ec;
  if (!bytes.empty()) co_await asio::async_write(pipe, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
  pipe.close(ec);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
}

// `bytes`, or the input `made` makes (while the child starts), written.
asio::awaitable<void> feed(asio::posix::stream_descriptor& pipe, std::string_view bytes, const MadeInput* made) {
  if (!made) {
    co_await write_all(pipe, bytes);
    co_return;
  }
  std::string text = co_await (*made)();
  co_await write_all(pipe, text);
}

asio::awaitable<Result<CommandOutput>> command_output_with(process::Command command, std::chrono::milliseconds limit,
                                                           std::optional<std::string> input,
                                                           const MadeInput* made = nullptr,
                                                           const std::function<void(pid_t)>* started = nullptr) {
  command.std_in(input || made ? process::Stdio::pipe : process::Stdio::null)
      .std_out(process::Stdio::pipe)
      .std_err(process::Stdio::pipe)
      .new_process_group(true);
  auto spawned = command.spawn();
  if (!spawned) co_return std::unexpected(spawned.error());
  process::Child child = std::move(*spawned);
  const pid_t pid = child.pid();
  if (started) (*started)(pid);
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, child.stdout_pipe().release());
  asio::posix::stream_descriptor err(executor, child.stderr_pipe().release());
  asio::posix::stream_descriptor in(executor);
  if (input || made) in.assign(child.stdin_pipe().release());
  int raw_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (raw_pidfd < 0) {
    int e = errno;
    co_return std::unexpected(fs::errno_text(e));  // the child is killed with its handle
  }
  asio::posix::stream_descriptor pidfd(executor, raw_pidfd);

  std::string out_bytes, err_bytes;
  const std::string_view in_bytes = input ? std::string_view(*input) : std::string_view();
  auto finished = co_await async::race(
      async::all(read_all(out, out_bytes), read_all(err, err_bytes), feed(in, in_bytes, made), exited(pidfd)),
      sleep_for(limit));
  // A race the caller cancels (its own deadline) ends with every branch cancelled while the child
  // may still run: only a child that has ended is waited for, never one that could block this
  // thread for good (a git waiting on a FIFO a run left in the work tree).
  if (finished.index() == 0) {
    auto status = child.try_wait();
    if (!status) co_return std::unexpected(status.error());
    if (*status) {
      CommandOutput result{text::lossy_utf8(out_bytes), text::lossy_utf8(err_bytes), std::nullopt};
      if ((*status)->signal == 0) result.code = (*status)->code;
      co_return result;
    }
  }
  if (pid >= 2) process::kill_process_group(pid);
  co_return fail(std::string(timed_out_text));  // dropping the handle kills and reaps the child
}

}  // namespace

asio::awaitable<Result<CommandOutput>> command_output(process::Command command, std::chrono::milliseconds limit) {
  co_return co_await command_output_with(std::move(command), limit, std::nullopt);
}

asio::awaitable<Result<CommandOutput>> command_output(process::Command command, std::chrono::milliseconds limit,
                                                      std::string input) {
  co_return co_await command_output_with(std::move(command), limit, std::move(input));
}

asio::awaitable<Result<CommandOutput>> command_output(process::Command command, std::chrono::milliseconds limit,
                                                      std::string input, const std::function<void(pid_t)>& started) {
  co_return co_await command_output_with(std::move(command), limit, std::move(input), nullptr, &started);
}

asio::awaitable<Result<CommandOutput>> command_output_made_input(process::Command command,
                                                                 std::chrono::milliseconds limit, MadeInput make) {
  co_return co_await command_output_with(std::move(command), limit, std::nullopt, &make);
}

}  // namespace pellakin::process
