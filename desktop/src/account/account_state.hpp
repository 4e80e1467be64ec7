#pragma once
// The account the service last confirmed for this session, and how the service answered lately.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/core/wake_signal.hpp"

namespace pellakin::desktop {

struct AccountState {
  std::mutex mutex;  // after the upload queue's lock when both are taken
  std::optional<std::string> id;
  std::atomic<bool> known{false};
  std::atomic<bool> service_reachable{true};
  // When the last accepted whoami answer arrived (ms since 1970; 0: none since sign-in).
  std::atomic<uint64_t> last_whoami_ms{0};
  // The account poller's wake-up: a sign-in starts its next round at once.
  WakeSignal poller_wake;
};

}  // namespace pellakin::desktop
