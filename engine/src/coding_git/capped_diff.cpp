#include "engine/src/coding_git/capped_diff.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/race.hpp"
#include "base/process/async.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::coding_git {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto capped_diff_limit = 5s;

}  // namespace

rt::Task<Result<CappedDiff>> run_capped_git_diff(process::Command command, std::size_t limit) {
  command.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  auto spawned = command.spawn();
  if (!spawned) co_return std::unexpected(spawned.error());
  process::Child& child = *spawned;
  if (!child.stdout_pipe()) co_return fail("git diff has no output");
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, child.stdout_pipe().release());

  std::string bytes;
  bool over = false;
  auto reading = [&]() -> rt::Task<void> {
    std::string buffer(65536, '\0');
    for (;;) {
      std::size_t room = std::min(buffer.size(), limit + 1 - bytes.size());
      auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer.data(), room), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      bytes.append(buffer.data(), n);
      if (bytes.size() > limit) {
        over = true;
        co_return;
      }
    }
    co_await process::async_exit_ready(child);
  };
  asio::steady_timer timer(executor, capped_diff_limit);
  auto work = reading();
  auto deadline = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = async::race(std::move(work), std::move(deadline));
  auto done = co_await std::move(raced);
  if (done.index() == 1) co_return fail("git diff timed out");
  if (over) {
    bytes.resize(limit);
    co_return CappedDiff{text::lossy_utf8(bytes), true};
  }
  auto status = co_await process::async_wait(child);
  if (!status) co_return std::unexpected(status.error());
  if (status->signal != 0 || (status->code != 0 && status->code != 1)) co_return fail("git diff failed");
  co_return CappedDiff{text::lossy_utf8(bytes), false};
}

}  // namespace pellakin::coding_git
