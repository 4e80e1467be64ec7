#include "desktop/src/load_watchdog.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>

#include "base/rt/runtime.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/links/url_class.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/log.hpp"
#include "desktop/src/main_window.hpp"
#include "desktop/src/service_url.hpp"

namespace pellakin::desktop {
namespace {

struct LoadWatchdogState {
  uint64_t generation = 0;
  std::optional<std::string> pending;
};

std::mutex g_watchdog_mutex;
LoadWatchdogState g_watchdog;
std::atomic<uint64_t> g_watchdog_armings{0};

// Any answer, whatever its status, means the service is there.
bool probe_service(Shell& shell) {
  auto state = shell.managed().get<AppState>();
  auto client = state && state->http ? Result<std::shared_ptr<http::HttpClient>>(state->http) : build_http_client();
  if (!client) return false;
  http::HttpRequest request;
  request.url = join_path(main_service_url(shell), "/api/health");
  request.total_timeout = kProbeTimeout;
  return (*client)->exchange(request).has_value();
}

rt::Task<void> load_watchdog_task(Shell* shell, uint64_t generation) {
  const auto start = std::chrono::steady_clock::now();
  auto probe = [shell] { return probe_service(*shell); };
  auto probing = rt::run_blocking(std::move(probe));
  auto probed = co_await std::move(probing);
  const bool reachable = probed && *probed;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(start + (reachable ? kSlowDeadline : kOfflineDeadline));
  co_await timer.async_wait(boost::asio::use_awaitable);
  std::optional<std::string> url;
  {
    std::lock_guard lock(g_watchdog_mutex);
    if (g_watchdog.pending && g_watchdog.generation == generation) url = std::exchange(g_watchdog.pending, std::nullopt);
  }
  if (!url) co_return;
  log::warn(log::kApp, "main window: no page arrived (server reachable: {}); showing the did-not-open page", reachable);
  shell->post_main([shell, to = std::move(*url), reachable] { show_load_failure_page(*shell, to, reachable); });
}

bool is_http_address(const std::string& url) {
  auto origin = http_origin(url);
  return origin.has_value();
}

}  // namespace

void arm_load_watchdog(Shell& shell, const std::string& url) {
  if (!is_http_address(url)) return;
  const uint64_t generation = ++g_watchdog_armings;
  {
    std::lock_guard lock(g_watchdog_mutex);
    g_watchdog = {generation, url};
  }
  rt::spawn(load_watchdog_task(&shell, generation));
}

void disarm_load_watchdog() {
  std::lock_guard lock(g_watchdog_mutex);
  g_watchdog.pending.reset();
}

void show_load_failure_page(Shell& shell, const std::string& to, bool reachable) {
  if (!shell.has_window(kMainLabel)) return;
  g_main_shows_load_failure = true;
  (void)shell.navigate(kMainLabel, load_fail_page_url(to, reachable));
}

}  // namespace pellakin::desktop
