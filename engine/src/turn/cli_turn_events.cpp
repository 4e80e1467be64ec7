#include "engine/src/turn/cli_turn_events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/rt/race.hpp"
#include "engine/src/turn/stream/line_stash.hpp"

namespace pellakin::turn {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

}  // namespace

void reap_ended(process::Child& child, std::optional<process::ExitStatus>& seen, bool& reaped) {
  if (child.running()) {
    if (auto status = child.wait()) seen = *status;
  }
  reaped = true;
}

rt::Task<CliEvent> next_line_event(LineReader& reader, std::optional<LineResult>& stash) {
  CliEvent e;
  bool read = co_await read_line_into(reader, stash);
  e.kind = read ? CliEventKind::line : CliEventKind::never;
  co_return e;
}

rt::Task<CliEvent> exit_event(process::ExitWatch& watch, process::Child& child, std::optional<process::ExitStatus>& seen,
                              bool& reaped) {
  CliEvent e;
  e.kind = CliEventKind::exited;
  if (!reaped) {
    if (!co_await watch.wait()) {
      e.kind = CliEventKind::never;  // abandoned: the next round waits again
      co_return e;
    }
    reap_ended(child, seen, reaped);
  }
  e.status = seen;
  co_return e;
}

rt::Task<CliEvent> timer_event(Clock::duration after, CliEventKind kind) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(after);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  CliEvent e;
  e.kind = kind;
  co_return e;
}

rt::Task<CliEvent> stop_event(CancelSignal& stop) {
  CliEvent e;
  e.kind = co_await stop.wait_ready_quietly() ? CliEventKind::stop : CliEventKind::never;
  co_return e;
}

rt::Task<std::string> stderr_text(std::shared_ptr<SharedStderr> from, Clock::duration limit) {
  if (!from) co_return std::string();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await rt::race(shared_stderr_text(from), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  std::lock_guard lock(from->mutex);
  co_return from->capture.text();
}

}  // namespace pellakin::turn
