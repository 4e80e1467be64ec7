#pragma once
// A single-permit wake-up for a background loop: a notification given while nobody waits is kept,
// at most one, so the next wait ends at once.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pellakin {

class WakeSignal {
 public:
  void notify();
  // Waits for a notification (or the time-out) and takes it; true when one was taken.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool given_ = false;
};

}  // namespace pellakin
