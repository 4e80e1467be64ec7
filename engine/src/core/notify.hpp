#pragma once
// A wake-up with notify-one semantics: a waiter wakes; with nobody waiting the signal is kept
// (once) for the next wait, so several signals before a wait count as one. Waits may be
// asynchronous (on the shared runtime, cancellable) or blocking (helper threads).
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "base/rt/runtime.hpp"

namespace pellakin::core {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes one waiter, or keeps the signal for the next wait.
  void notify_one();

  // Completes with success on a signal, with operation_aborted when cancelled.
  template <class Token = rt::asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    namespace asio = rt::asio;
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler, asio::system_executor());
          // The handler moves into a type-erased waker that posts it to its own executor.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          Waker waker = [shared, ex](boost::system::error_code ec) mutable {
            asio::post(ex, [shared, ec]() mutable { std::move (*shared)(ec); });
          };
          std::unique_lock lock(mutex_);
          if (permit_) {
            permit_ = false;
            lock.unlock();
            waker({});
            return;
          }
          uint64_t id = ++next_id_;
          waiters_.emplace_back(id, std::move(waker));
          if (slot.is_connected()) {
            slot.assign([this, id](asio::cancellation_type) { cancel_waiter(id); });
          }
        },
        token);
  }

  // Blocks the calling thread until a signal arrives.
  void wait();
  // As wait, but gives up after `timeout`; true when a signal arrived.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  using Waker = std::move_only_function<void(boost::system::error_code)>;
  void cancel_waiter(uint64_t id);
  bool remove_waiter(uint64_t id, Waker* out);

  std::mutex mutex_;
  bool permit_ = false;
  uint64_t next_id_ = 0;
  std::list<std::pair<uint64_t, Waker>> waiters_;
  // Blocking waiters wait here; their waker sets their own flag.
  std::condition_variable cv_;
};

}  // namespace pellakin::core
