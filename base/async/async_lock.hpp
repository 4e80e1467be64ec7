#pragma once
// A first-come-first-served lock whose waiters are suspended tasks, never blocked threads.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace pellakin::async {

class AsyncLock {
 public:
  // Waits until the lock is free and takes it.
  boost::asio::awaitable<void> lock();
  void unlock();
  // Takes the lock only when it is free at once (nobody holds it, so nobody waits either).
  bool try_lock();
  // How many tasks wait for it.
  std::size_t waiting();

 private:
  struct Waiter;
  std::mutex mutex_;
  bool locked_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;  // oldest first
};

}  // namespace pellakin::async
