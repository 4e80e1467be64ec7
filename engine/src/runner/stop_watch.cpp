#include "engine/src/runner/stop_watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <thread>

#include "engine/src/serve/shutdown.hpp"

namespace pellakin::runner {

void watch_stop_signals(rt::StopSignalPtr stop, std::shared_ptr<EngineSlot> slot) {
  auto signals = std::make_shared<rt::asio::signal_set>(rt::executor(), SIGINT, SIGTERM);
  rt::spawn([](std::shared_ptr<rt::asio::signal_set> signals, rt::StopSignalPtr stop,
               std::shared_ptr<EngineSlot> slot) -> rt::Task<void> {
    co_await signals->async_wait(rt::asio::use_awaitable);
    std::fputs("runner: stopping (signal)\n", stderr);
    stop->set();
    co_await signals->async_wait(rt::asio::use_awaitable);
    {
      std::lock_guard lock(slot->lock);
      if (slot->core) serve::shutdown_activity(*slot->core);
    }
    std::fflush(stdout);
    ::_exit(0);
  }(signals, std::move(stop), std::move(slot)));
}

void runner_stop_watchdog(core::CorePtr core, int exit_code, std::chrono::milliseconds after) {
  std::thread([core = std::move(core), exit_code, after] {
    std::this_thread::sleep_for(after);
    std::fputs("runner: stopping took too long, leaving now\n", stderr);
    serve::shutdown_activity(*core);
    std::fflush(stdout);
    ::_exit(exit_code);
  }).detach();
}

}  // namespace pellakin::runner
