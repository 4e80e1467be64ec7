#include "desktop/src/window/load_watchdog.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>

#include "base/rt/runtime.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/links/url_class.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/src/service/service_url.hpp"

namespace pellakin::desktop {
namespace {

struct LoadWatchdogState {
  uint64_t generation = 0;
  std::optional<std::string> pending;
};

// Never destroyed: a task may still look at it while the process exits.
struct WatchdogSlot {
  std::mutex mutex;
  LoadWatchdogState state;
};
WatchdogSlot& watchdog_slot() {
  static auto* slot = new WatchdogSlot;
  return *slot;
}
std::atomic<uint64_t> g_watchdog_armings{0};

// Any answer, whatever its status, means the service is there.
bool probe_service(const std::shared_ptr<http::HttpClient>& client, const std::string& address) {
  if (!client) return false;
  http::HttpRequest request;
  request.url = address;
  request.total_timeout = kProbeTimeout;
  return client->exchange(request).has_value();
}

// Runs on the runtime: reaches the shell only through the main-thread link.
// `failed`: the page's load already failed, so no wait is left; another site's page then could
// not be reached, whatever the service's probe would say.
rt::Task<void> load_watchdog_task(std::shared_ptr<MainThreadLink> main, Shell* shell,
                                  std::shared_ptr<http::HttpClient> client, std::string probe_address,
                                  bool own_page, bool failed, uint64_t generation) {
  const auto start = std::chrono::steady_clock::now();
  bool reachable = false;
  if (own_page || !failed) {
    auto probe = [client, probe_address] { return probe_service(client, probe_address); };
    auto probing = rt::run_blocking(std::move(probe));
    auto probed = co_await std::move(probing);
    reachable = probed && *probed;
  }
  // A service that did not answer sends none of its pages either: the window says so now rather
  // than stay blank. One that answered gets the time a slow page needs; another site's page keeps
  // the ordinary wait, as the probe says nothing about it.
  if (!failed && (reachable || !own_page)) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(start + (reachable ? kSlowDeadline : kOfflineDeadline));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  std::optional<std::string> url;
  {
    auto& slot = watchdog_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.state.pending && slot.state.generation == generation)
      url = std::exchange(slot.state.pending, std::nullopt);
  }
  if (!url) co_return;
  if (failed && !own_page)
    log::warn(log::kApp, "main window: a page of another site did not load; showing the did-not-open page");
  else
    log::warn(log::kApp, "main window: no page arrived (server reachable: {}); showing the did-not-open page", reachable);
  main->post([shell, to = std::move(*url), reachable] { show_load_failure_page(*shell, to, reachable); });
}

// The address the arming still waits for a page of.
std::optional<std::string> still_pending(uint64_t generation) {
  auto& slot = watchdog_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.state.pending && slot.state.generation == generation) return slot.state.pending;
  return std::nullopt;
}

// Main thread: a page began meanwhile, or a newer arming came, and no notice is due.
void show_wait_notice(Shell& shell, uint64_t generation) {
  const auto url = still_pending(generation);
  if (!url || !shell.has_window(kMainLabel)) return;
  log::info(log::kApp, "main window: no page yet; showing what it waits for");
  WindowNotice notice{kWaitNoticeText, "Try again", [&shell, to = *url] {
                        shell.set_window_notice(kMainLabel, std::nullopt);
                        arm_load_watchdog(shell, to);
                        (void)shell.navigate(kMainLabel, to);
                      }};
  shell.set_window_notice(kMainLabel, std::move(notice));
}

rt::Task<void> wait_notice_task(std::shared_ptr<MainThreadLink> main, Shell* shell, uint64_t generation) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(kWaitNoticeDelay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  if (!still_pending(generation)) co_return;
  main->post([shell, generation] { show_wait_notice(*shell, generation); });
}

bool is_http_address(const std::string& url) {
  auto origin = http_origin(url);
  return origin.has_value();
}

void arm(Shell& shell, const std::string& url, bool failed) {
  if (!is_http_address(url)) return;
  const uint64_t generation = ++g_watchdog_armings;
  {
    auto& slot = watchdog_slot();
    std::lock_guard lock(slot.mutex);
    slot.state = {generation, url};
  }
  // The client and the probe's address are taken here, on the caller's thread.
  auto state = shell.managed().get<AppState>();
  std::shared_ptr<http::HttpClient> client = state ? state->http : nullptr;
  if (!client) client = build_http_client().value_or(nullptr);
  const std::string base = main_service_url(shell);
  const bool own_page = classify_url(base, url) == UrlClass::InApp;
  rt::spawn(load_watchdog_task(shell.main_thread_link(), &shell, std::move(client), join_path(base, "/api/health"),
                               own_page, failed, generation));
  if (own_page && !failed) rt::spawn(wait_notice_task(shell.main_thread_link(), &shell, generation));
}

}  // namespace

void arm_load_watchdog(Shell& shell, const std::string& url) { arm(shell, url, false); }

void watch_failed_load(Shell& shell, const std::string& url) { arm(shell, url, true); }

void disarm_load_watchdog(Shell& shell) {
  {
    auto& slot = watchdog_slot();
    std::lock_guard lock(slot.mutex);
    slot.state.pending.reset();
  }
  shell.set_window_notice(kMainLabel, std::nullopt);
}

void show_load_failure_page(Shell& shell, const std::string& to, bool reachable) {
  if (!shell.has_window(kMainLabel)) return;
  shell.set_window_notice(kMainLabel, std::nullopt);
  g_main_shows_load_failure = true;
  // Its advice to quit and start again names where Quit is.
  (void)shell.navigate(kMainLabel, load_fail_page_url(to, reachable, !shell.tray_icon_shown()));
}

}  // namespace pellakin::desktop
