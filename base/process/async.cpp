#include "base/process/async.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/race.hpp"
#include "base/fs/files.hpp"

namespace pellakin::process {

using asio::use_awaitable;

namespace {

// Whether the child has ended, left unreaped; a failed check leaves no child to wait for.
bool pid_exited_unreaped(pid_t pid) {
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG)) < 0 && errno == EINTR) {
  }
  return r < 0 || info.si_pid != 0;
}

bool exited_unreaped(const Child& child) { return pid_exited_unreaped(child.pid()); }

enum class PidfdWait { ended, abandoned, unavailable };

// Waits through a pidfd until the child has ended. A readiness report is checked against the
// child itself: under load the reactor can hand an event of a closed descriptor to a new one
// that got the same number, and a live program taken for ended gets killed.
asio::awaitable<PidfdWait> wait_through_pidfd(const Child& child) {
  for (;;) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    if (pidfd < 0) co_return PidfdWait::unavailable;
    asio::posix::stream_descriptor waiter(co_await asio::this_coro::executor, pidfd);
    boost::system::error_code ec;
    co_await waiter.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return PidfdWait::abandoned;
    if (exited_unreaped(child)) co_return PidfdWait::ended;
    // A stale report: wait again on a descriptor of its own.
  }
}

}  // namespace

struct ExitWatch::State {
  pid_t pid;
  std::optional<asio::posix::stream_descriptor> pidfd;  // none on old kernels: polled
  asio::steady_timer poll;
  asio::steady_timer waker;  // never expires: cancelled when the end is seen
  bool ended = false;
  bool stopped = false;

  State(const asio::any_io_executor& strand, pid_t p)
      : pid(p), poll(strand), waker(strand, asio::steady_timer::time_point::max()) {}
};

namespace {

void seen_end(const std::shared_ptr<ExitWatch::State>& state) {
  state->ended = true;
  state->waker.cancel();
  if (state->pidfd) state->pidfd->close();
  state->poll.cancel();
}

void arm(const std::shared_ptr<ExitWatch::State>& state);

void on_report(const std::shared_ptr<ExitWatch::State>& state, const boost::system::error_code& ec) {
  if (state->ended || state->stopped || ec) return;
  if (pid_exited_unreaped(state->pid)) {
    seen_end(state);
  } else {
    arm(state);  // a stale report, or the poll's next round
  }
}

// Queues the next wait, then looks at the child: an end between the last look and the queued
// wait gave a readiness report that nobody was waiting for.
void arm(const std::shared_ptr<ExitWatch::State>& state) {
  if (state->pidfd) {
    state->pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                             [state](const boost::system::error_code& ec) { on_report(state, ec); });
  } else {
    state->poll.expires_after(std::chrono::milliseconds(50));
    state->poll.async_wait([state](const boost::system::error_code& ec) { on_report(state, ec); });
  }
  if (pid_exited_unreaped(state->pid)) seen_end(state);
}

}  // namespace

ExitWatch::ExitWatch(asio::any_io_executor strand, const Child& child)
    : state_(std::make_shared<State>(strand, child.pid())) {
  if (!child.running()) {
    state_->ended = true;
    return;
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd >= 0) state_->pidfd.emplace(strand, pidfd);
  arm(state_);
}

ExitWatch::~ExitWatch() {
  // The queued wait completes as cancelled; its handler holds the state until then.
  state_->stopped = true;
  if (state_->pidfd) state_->pidfd->close();
  state_->poll.cancel();
  state_->waker.cancel();
}

bool ExitWatch::ended() const { return state_->ended; }

asio::awaitable<bool> ExitWatch::wait() {
  auto state = state_;
  if (state->ended) co_return true;
  boost::system::error_code ec;
  co_await state->waker.async_wait(asio::redirect_error(use_awaitable, ec));
  co_return state->ended;
}

asio::awaitable<Result<ExitStatus>> async_wait(Child& child) {
  if (!child.running()) co_return fail("the process was already waited for");
  // Without a pidfd (old kernels) the wait blocks this thread briefly.
  (void)co_await wait_through_pidfd(child);
  co_return child.wait();
}

asio::awaitable<bool> async_exit_ready(Child& child) {
  if (!child.running()) co_return true;
  auto waited = co_await wait_through_pidfd(child);
  if (waited != PidfdWait::unavailable) co_return waited == PidfdWait::ended;
  // Old kernels: polled, so that an abandoned wait never blocks.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // A failed poll leaves no child to wait for: ended as far as this wait can tell.
    auto polled = child.try_wait();
    if (!polled || *polled) co_return true;
    timer.expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
  }
}

AsyncLineReader::AsyncLineReader(asio::any_io_executor executor, UniqueFd fd, std::size_t max_line)
    : pipe_(executor, fd.release()), max_line_(max_line) {}

asio::awaitable<std::optional<std::string>> AsyncLineReader::next_line() {
  while (true) {
    auto nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      if (dropping_) {
        dropping_ = false;
        continue;
      }
      co_return line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > max_line_) {
      dropping_ = true;
      buffer_.clear();
      scanned_ = 0;
    }
    if (eof_) {
      if (buffer_.empty() || dropping_) co_return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      co_return line;
    }
    char chunk[16384];
    boost::system::error_code ec;
    std::size_t n = co_await pipe_.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    buffer_.append(chunk, n);
    if (ec == asio::error::operation_aborted) co_return std::nullopt;  // abandoned: the stream goes on
    if (ec) eof_ = true;
    // A read that completed in the pass another branch of a race won: the race has dropped this
    // branch's result already, so what it read waits in the buffer for the next call.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
}

namespace {

asio::awaitable<void> read_all(asio::posix::stream_descriptor& pipe, std::string& into, std::size_t max) {
  char chunk[65536];
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    std::size_t room = max > into.size() ? max - into.size() : 0;
    into.append(chunk, std::min(room, n));
    if (ec) co_return;
  }
}

asio::awaitable<void> write_all(std::optional<asio::posix::stream_descriptor>& pipe, const std::string& data) {
  if (!pipe) co_return;
  boost::system::error_code ec;
  co_await asio::async_write(*pipe, asio::buffer(data), asio::redirect_error(use_awaitable, ec));
  pipe.reset();
}

}  // namespace

asio::awaitable<Result<Output>> run_async(Command command, RunOptions options) {
  command.std_in(options.input ? Stdio::pipe : Stdio::null).std_out(Stdio::pipe).std_err(Stdio::pipe);
  if (options.fd3_input) command.input_fd3();
  auto spawned = command.spawn();
  if (!spawned) co_return std::unexpected(spawned.error());
  Child& child = *spawned;
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, child.stdout_pipe().release());
  asio::posix::stream_descriptor err(executor, child.stderr_pipe().release());
  std::optional<asio::posix::stream_descriptor> in;
  if (options.input) in.emplace(executor, child.stdin_pipe().release());
  std::optional<asio::posix::stream_descriptor> in3;
  if (options.fd3_input) in3.emplace(executor, child.fd3_pipe().release());

  Output output;
  std::string input = options.input.value_or("");
  std::string input3 = options.fd3_input.value_or("");
  // Both streams and the input together, then the exit: the time limit covers all of it, also a
  // child that closed its output and goes on running.
  auto finish = [&]() -> asio::awaitable<void> {
    auto io = async::all(read_all(out, output.out, options.max_output),
                         read_all(err, output.err, options.max_output), write_all(in, input),
                         write_all(in3, input3));
    co_await std::move(io);
    co_await async_exit_ready(child);
  };
  if (options.timeout) {
    asio::steady_timer timer(executor, *options.timeout);
    auto raced = async::race(finish(), timer.async_wait(asio::as_tuple(use_awaitable)));
    auto done = co_await std::move(raced);
    if (done.index() == 1) {
      output.timed_out = true;
      child.kill();
    }
  } else {
    co_await finish();
  }
  in.reset();
  in3.reset();
  auto status = co_await async_wait(child);
  if (!status) co_return std::unexpected(status.error());
  output.status = *status;
  co_return output;
}

}  // namespace pellakin::process
