#include "engine/src/turn/stream/memory_relief.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "engine/src/platform/allocator_relief.hpp"

namespace pellakin::turn {
namespace {

std::atomic<bool> relief_pending{false};
std::atomic<bool> relief_scheduled{false};
std::atomic<uint64_t> last_relief_ms{0};
std::atomic<uint64_t> relief_count{0};

const std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();

rt::Task<void> relief_task() {
  uint64_t now = relief_clock_ms();
  uint64_t last = last_relief_ms.load();
  uint64_t wait = 0;
  if (last != 0 && last + relief_cooldown_ms >= now) wait = last + relief_cooldown_ms - now;
  wait = std::max<uint64_t>(wait, 2000);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(wait));
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
  relief_scheduled = false;
  co_await memory_relief_step();
}

}  // namespace

uint64_t relief_clock_ms() {
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - process_start)
                 .count()) +
         1;
}

void mark_relief_pending() { relief_pending = true; }

void request_memory_relief(std::size_t bytes) {
  if (bytes < relief_threshold) return;
  relief_pending = true;
  if (relief_scheduled.exchange(true)) return;
  rt::spawn(relief_task());
}

rt::Task<void> memory_relief_step() {
  if (!relief_pending.load()) co_return;
  uint64_t now = relief_clock_ms();
  uint64_t last = last_relief_ms.load();
  if (last != 0 && now - last < relief_cooldown_ms) co_return;  // stays pending for a later step
  if (!last_relief_ms.compare_exchange_strong(last, now)) co_return;
  relief_pending = false;
  auto job = [] {
    platform::release_free_memory();
    relief_count.fetch_add(1);
  };
  (void)co_await rt::run_blocking(std::move(job));
}

// test counter
ReliefState relief_state() {
  return {relief_pending.load(), relief_scheduled.load(), last_relief_ms.load(), relief_count.load()};
}

}  // namespace pellakin::turn
