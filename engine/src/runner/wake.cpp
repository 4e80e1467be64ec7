#include "engine/src/runner/wake.hpp"

#include <boost/asio/steady_timer.hpp>

#include "engine/src/rt/race.hpp"

namespace pellakin::runner {
namespace {

rt::Task<void> sleep_for(std::chrono::steady_clock::duration limit) {
  rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
  timer.expires_after(limit);
  co_await timer.async_wait(rt::asio::use_awaitable);
}

rt::Task<void> woken(core::Notify& wake) { co_await wake.async_wait(); }

}  // namespace

rt::Task<void> wait_for_wake(core::Notify& wake, std::chrono::steady_clock::duration limit) {
  if (limit <= std::chrono::steady_clock::duration::zero()) co_return;
  auto raced = rt::race(woken(wake), sleep_for(limit));
  co_await std::move(raced);
}

}  // namespace pellakin::runner
