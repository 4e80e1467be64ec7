#include "desktop/src/window/main_window_reopen.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "base/rt/runtime.hpp"
#include "desktop/src/window/main_window.hpp"
#include "desktop/src/service/service_url.hpp"

namespace pellakin::desktop {
namespace {

// Shared by one task and the lookups it queued: the first lookup that finds the window gone
// reopens it, the later ones see that and do nothing.
struct MainReopenWait {
  std::atomic<bool> reopened{false};
};

// The shell's windows belong to the main thread, so every lookup is a queued job there; the
// task only keeps time. A link that is gone (the loop has ended) ends the task.
rt::Task<void> main_window_wait(std::shared_ptr<MainThreadLink> main, Shell* shell, std::string address) {
  auto wait = std::make_shared<MainReopenWait>();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int poll = 1; poll <= kMainWaitPolls && !wait->reopened; ++poll) {
    timer.expires_after(kMainWaitPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const bool last = poll == kMainWaitPolls;
    const bool queued = main->post([shell, address, wait, last] {
      if (wait->reopened) return;
      if (!last && shell->has_window(kMainLabel)) return;
      wait->reopened = true;
      show_main_window(*shell, address);
    });
    if (!queued) co_return;
  }
}

}  // namespace

std::string main_reload_address(Shell& shell) {
  if (auto last = last_main_url()) return *last;
  return dashboard_url(main_service_url(shell));
}

void rebuild_main_window(Shell& shell) {
  auto address = main_reload_address(shell);
  if (!shell.has_window(kMainLabel)) {
    show_main_window(shell, address);
    return;
  }
  shell.destroy_window(kMainLabel);
  main_window_wait_task(shell, std::move(address));
}

void main_window_wait_task(Shell& shell, std::string address) {
  rt::spawn(main_window_wait(shell.main_thread_link(), &shell, std::move(address)));
}

}  // namespace pellakin::desktop
