#pragma once
// Children on an Asio executor: waiting for the exit without a thread, reading lines as they come.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/process/process.hpp"

namespace pellakin::process {

namespace asio = boost::asio;

// Waits for the child to end (through a pidfd) and reaps it.
asio::awaitable<Result<ExitStatus>> async_wait(Child& child);
// Completes (true) once the child has ended, without reaping it; safe to race against other
// waits: abandoned, it gives false and leaves the child as it was.
asio::awaitable<bool> async_exit_ready(Child& child);

// Watches one child's end for as long as it lives, through one pidfd (polled on old kernels):
// for a loop that races the end against other waits round after round, where a pidfd opened per
// round costs several system calls each time. Its wake-ups run on `strand`, the strand of every
// caller. A report of the pidfd is checked against the child itself (as in async_exit_ready),
// and the child is looked at again after each wait is queued, so an end that came while no wait
// was queued is not missed.
class ExitWatch {
 public:
  ExitWatch(asio::any_io_executor strand, const Child& child);
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch();

  // Whether the child was seen ended (it is left unreaped).
  bool ended() const;
  // Completes once the child was seen ended (true); abandoned (a race lost), it gives false and
  // the watch goes on for the next wait.
  asio::awaitable<bool> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Reads one line at a time from a pipe. A line longer than `max_line` bytes is dropped whole.
class AsyncLineReader {
 public:
  AsyncLineReader(asio::any_io_executor executor, UniqueFd fd, std::size_t max_line = 64 * 1024 * 1024);
  // The next line without its line feed (a last line without one counts); nothing at the end.
  // Abandoned (a race lost), it gives nothing and the next call goes on where it stopped.
  asio::awaitable<std::optional<std::string>> next_line();

 private:
  asio::posix::stream_descriptor pipe_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::size_t max_line_;
  bool eof_ = false;
  bool dropping_ = false;  // inside a line past the limit (kept across abandoned calls)
};

// `run` for asynchronous callers: both streams read concurrently, the time limit kills the group.
asio::awaitable<Result<Output>> run_async(Command command, RunOptions options = {});

}  // namespace pellakin::process
