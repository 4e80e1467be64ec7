#include "base/core/wake_signal.hpp"

namespace pellakin {

void WakeSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    given_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return given_; })) return false;
  given_ = false;
  return true;
}

}  // namespace pellakin
