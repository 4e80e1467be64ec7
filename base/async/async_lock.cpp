#include "base/async/async_lock.hpp"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pellakin::async {

namespace asio = boost::asio;

struct AsyncLock::Waiter {
  explicit Waiter(asio::any_io_executor ex) : handed(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> handed;
};

boost::asio::awaitable<void> AsyncLock::lock() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
  }
  boost::system::error_code ec;
  co_await waiter->handed.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return;
  // Cancelled (a lost race): leave the queue, or, when the hand-over came first, pass the lock
  // on; either way the caller must not think it holds the lock.
  bool handed = true;
  {
    std::lock_guard guard(mutex_);
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it != waiters_.end()) {
      waiters_.erase(it);
      handed = false;
    }
  }
  if (handed) unlock();
  throw boost::system::system_error(ec);
}

void AsyncLock::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.erase(waiters_.begin());
  }
  // The lock passes straight to the oldest waiter; the channel keeps the hand-over even when
  // that waiter has not started receiving yet.
  next->handed.try_send(boost::system::error_code{});
}

bool AsyncLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

std::size_t AsyncLock::waiting() {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

}  // namespace pellakin::async
