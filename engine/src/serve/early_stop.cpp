#include "engine/src/serve/early_stop.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace pellakin::serve {
namespace {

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

void mask_stops(int how) {
  sigset_t stops;
  ::sigemptyset(&stops);
  ::sigaddset(&stops, SIGINT);
  ::sigaddset(&stops, SIGTERM);
  ::sigprocmask(how, &stops, nullptr);
}

}  // namespace

void hold_early_stop() { mask_stops(SIG_BLOCK); }

void release_early_stop() { mask_stops(SIG_UNBLOCK); }

void watch_early_stop() {
  struct sigaction action {};
  action.sa_handler = on_early_stop;
  ::sigemptyset(&action.sa_mask);
  // Restarted, so that a read or write the start is in finishes rather than failing.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  release_early_stop();
}

bool early_stop_asked() { return early_stops.load() > 0; }

}  // namespace pellakin::serve
