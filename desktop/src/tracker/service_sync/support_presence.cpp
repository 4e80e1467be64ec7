#include "desktop/src/tracker/service_sync/support_presence.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "desktop/src/tracker/service_sync/time_state.hpp"

namespace pellakin::desktop::tracker {
namespace {

std::atomic<int64_t> g_presence_period_ms{60'000};

// Copies in the order settings, tracker state, session; each under its own lock.
bool presence_due(TimeState& state) {
  if (!state.tracker) return false;
  const auto settings = tracker::time_settings_snapshot(*state.tracker->shared);
  const auto live = tracker::tracker_runtime_snapshot(*state.tracker->shared);
  const bool signed_in = state.session && state.session->current_session().has_value();
  return settings.enabled && signed_in && settings.support_presence && live.capturing && live.present;
}

}  // namespace

// test seam
void set_support_presence_period(std::chrono::milliseconds period) { g_presence_period_ms.store(period.count()); }

rt::Task<void> support_presence_ticker(std::shared_ptr<TimeState> state, std::chrono::milliseconds period) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = Clock::now();
  for (;;) {
    timer.expires_at(due);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    due = std::max(due, Clock::now()) + period;
    // The session may be read from the keychain: off the runtime's workers.
    auto check = [state] { return presence_due(*state); };
    auto checking = rt::run_blocking(std::move(check));
    auto send = co_await std::move(checking);
    if (!send || !*send) continue;
    auto posting = api_request_async(state->service, "/support/working", Json::object(), std::nullopt);
    (void)co_await std::move(posting);
  }
}

void spawn_support_presence(std::shared_ptr<TimeState> state) {
  rt::spawn(support_presence_ticker(std::move(state), std::chrono::milliseconds(g_presence_period_ms.load())));
}

}  // namespace pellakin::desktop::tracker
