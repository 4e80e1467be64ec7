#include "engine/src/pipeline/timers.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/core/clock.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/core/emit.hpp"

namespace pellakin::pipeline {

namespace asio = boost::asio;

namespace {
constexpr int64_t max_slice_ms = 60'000;
}

rt::Task<void> sleep_until_ms(int64_t until_ms) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    int64_t left = until_ms - now_unix_ms();
    if (left <= 0) co_return;
    timer.expires_after(std::chrono::milliseconds(std::min(left, max_slice_ms)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

rt::Task<void> restore_model_after(core::CorePtr core, std::string agent_id, int64_t end_ms, ReturnToOwnModel return_to_own_model) {
  co_await sleep_until_ms(end_ms);
  if (return_to_own_model) return_to_own_model(core, agent_id);
}

}  // namespace pellakin::pipeline
