#include "engine/src/serve/background.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>

#include "engine/src/rt/tunnel_groups.hpp"
#include "engine/src/serve/shutdown.hpp"
#include "engine/src/turn/stream/memory_relief.hpp"
#include "engine/src/workspace/checkpoint_cleanup.hpp"
#include "engine/src/workspace/file_list.hpp"
#include "engine/src/workflows/scheduler.hpp"

namespace pellakin::serve {
namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;

std::atomic<bool> memory_relief_started{false};

// SIGINT/SIGTERM seen before the engine's own watch is up.
std::atomic<int> early_stops{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_early_stop(int) {
  if (early_stops.fetch_add(1) == 0) {
    static constexpr char text[] = "stopping\u2026\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    return;
  }
  ::_exit(130);
}

// A relief asked for during another's cool-down is left pending; this step performs it.
rt::Task<void> memory_relief_loop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(300s);
    co_await timer.async_wait(asio::use_awaitable);
    // Workspace lists nobody used for a while go first; what they held is handed back.
    if (workspace::workspace_cache_prune(std::chrono::steady_clock::now()) > 0) turn::mark_relief_pending();
    co_await turn::memory_relief_step();
  }
}

}  // namespace

void spawn_serve_tasks(core::CorePtr core) {
  // Each loop keeps its own reference to the engine state.
  rt::spawn(workflows::scheduler_tick(core, workflows::system_tick_clock()));
  rt::spawn(workspace::checkpoint_cleanup_task(core, 60s, 3600s));
  if (memory_relief_started.exchange(true)) return;
  rt::spawn(memory_relief_loop());
}

void watch_early_stop() {
  struct sigaction action {};
  action.sa_handler = on_early_stop;
  ::sigemptyset(&action.sa_mask);
  // Restarted, so that a read or write the start is in finishes rather than failing.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool early_stop_asked() { return early_stops.load() > 0; }

void spawn_stop_signal_watch(rt::StopSignalPtr stop, core::CorePtr core) {
  auto signals = std::make_shared<asio::signal_set>(rt::executor(), SIGINT, SIGTERM);
  // Read once the set has taken the signals over: a signal before is counted there, one after here.
  const bool asked = early_stop_asked();
  rt::spawn([](std::shared_ptr<asio::signal_set> signals, rt::StopSignalPtr stop, core::CorePtr core,
               bool asked) -> rt::Task<void> {
    if (!asked) {
      co_await signals->async_wait(asio::use_awaitable);
      std::fputs("stopping\u2026\n", stderr);
    }
    stop->set();
    co_await signals->async_wait(asio::use_awaitable);
    // No orphan survives a hard stop: every child of the engine state goes first.
    shutdown_activity(*core);
    rt::kill_tunnel_groups();
    std::fflush(stdout);
    ::_exit(130);
  }(signals, stop, core, asked));
}

}  // namespace pellakin::serve
