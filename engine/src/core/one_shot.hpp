#pragma once
// A one-shot channel: exactly one value, or the sender going away without one (closed). The
// receiver learns which. Used for answers a task waits on (approval waiters, live-turn signals).
#include <boost/asio/as_tuple.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/src/core/notify.hpp"

namespace pellakin::core {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;  // the sender has gone (with or without a value)
  bool receiver_gone = false;
  Notify notify;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // False when the receiver has already gone (the value is dropped) or a value was sent before.
  bool send(T value) {
    if (!state_) return false;
    auto s = std::exchange(state_, nullptr);
    bool delivered;
    {
      std::lock_guard lock(s->mutex);
      delivered = !s->receiver_gone;
      if (delivered) s->value = std::move(value);
      s->closed = true;
    }
    s->notify.notify_one();
    return delivered;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void close() {
    if (!state_) return;
    auto s = std::exchange(state_, nullptr);
    {
      std::lock_guard lock(s->mutex);
      s->closed = true;
    }
    s->notify.notify_one();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  // The replaced receiver counts as gone, so its sender knows nobody takes a value.
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      leave();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { leave(); }

  // The value, or nothing when the sender went away without one.
  rt::Task<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) co_return std::exchange(state_->value, std::nullopt);
      }
      co_await state_->notify.async_wait();
    }
  }
  std::optional<T> recv_blocking() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return std::exchange(state_->value, std::nullopt);
      }
      state_->notify.wait();
    }
  }
  // Completes once a value arrived or the sender went away, taking nothing: safe to race
  // against other waits, since a losing branch cannot swallow the value.
  rt::Task<void> wait_ready() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) co_return;
      }
      co_await state_->notify.async_wait();
    }
  }
  // As wait_ready, but a cancelled wait ends without an exception: true once ready, false when
  // cancelled first. For a branch that loses a race on every round (the stop of a turn's read
  // loop): an exception per lost race, thrown again at each frame, costs more than the round.
  rt::Task<bool> wait_ready_quietly() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) co_return true;
      }
      auto [ec] = co_await state_->notify.async_wait(rt::asio::as_tuple(rt::asio::use_awaitable));
      if (ec) co_return ready();
    }
  }
  // True once a value arrived or the sender went away.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace pellakin::core
