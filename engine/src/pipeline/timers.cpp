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

rt::Task<void> release_hold_after(core::CorePtr core, std::string agent_id, int64_t task_id,
                                  std::optional<int64_t> hold_until, int64_t end_ms) {
  co_await sleep_until_ms(end_ms);
  release_usage_hold(*core, agent_id, task_id, hold_until);
}

bool release_usage_hold(core::Core& core, const std::string& agent_id, int64_t task_id, std::optional<int64_t> hold_until) {
  bool released = core.usage_holds.with([&](auto& holds) {
    auto it = holds.find(task_id);
    if (it == holds.end() || it->second.agent_id != agent_id || it->second.resets_at != hold_until) return false;
    holds.erase(it);
    return true;
  });
  if (!released) return false;
  core::emit_usage_hold(core);
  core::wake_agent_loop(core, agent_id);
  return true;
}

}  // namespace pellakin::pipeline
