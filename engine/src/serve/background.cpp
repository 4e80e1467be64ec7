#include "engine/src/serve/background.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>

#include "engine/src/rt/tunnel_groups.hpp"
#include "engine/src/serve/early_stop.hpp"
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
