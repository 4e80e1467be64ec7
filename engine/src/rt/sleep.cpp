#include "engine/src/rt/sleep.hpp"

#include <boost/asio/steady_timer.hpp>

namespace pellakin::rt {

Task<void> sleep_for(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace pellakin::rt
