#include "engine/src/core/notify.hpp"

#include <memory>

namespace pellakin::core {

void Notify::notify_one() {
  Waker w;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      permit_ = true;
      return;
    }
    w = std::move(waiters_.front().second);
    waiters_.pop_front();
  }
  w({});
}

bool Notify::remove_waiter(uint64_t id, Waker* out) {
  for (auto i = waiters_.begin(); i != waiters_.end(); ++i) {
    if (i->first == id) {
      if (out) *out = std::move(i->second);
      waiters_.erase(i);
      return true;
    }
  }
  return false;
}

void Notify::cancel_waiter(uint64_t id) {
  Waker w;
  {
    std::lock_guard lock(mutex_);
    // A waiter already woken has left the list and can no longer be cancelled.
    if (!remove_waiter(id, &w)) return;
  }
  w(rt::asio::error::operation_aborted);
}

void Notify::wait() { wait_for(std::chrono::milliseconds::max()); }

bool Notify::wait_for(std::chrono::milliseconds timeout) {
  auto woken = std::make_shared<bool>(false);
  std::unique_lock lock(mutex_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  uint64_t id = ++next_id_;
  waiters_.emplace_back(id, [this, woken](boost::system::error_code) {
    std::lock_guard l(mutex_);
    *woken = true;
    cv_.notify_all();
  });
  if (timeout == std::chrono::milliseconds::max()) {
    cv_.wait(lock, [&] { return *woken; });
    return true;
  }
  if (cv_.wait_for(lock, timeout, [&] { return *woken; })) return true;
  // Timed out: leave the queue, unless a signal took this waiter out meanwhile.
  if (remove_waiter(id, nullptr)) return false;
  cv_.wait(lock, [&] { return *woken; });
  return true;
}

}  // namespace pellakin::core
