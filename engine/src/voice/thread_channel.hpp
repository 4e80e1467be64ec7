#pragma once
// An unbounded channel between threads: any number of senders, one receiver. Sending never
// waits; once the receiver is gone, sends are dropped and answer false.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pellakin::voice {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  bool receiver_gone = false;
};

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  // A sender that hands each value to `forward` (a channel of a wider type, say) instead.
  explicit ChannelSender(std::function<bool(T)> forward)
      : forward_(std::make_shared<std::function<bool(T)>>(std::move(forward))) {}
  bool send(T value) const {
    if (forward_) return (*forward_)(std::move(value));
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
  std::shared_ptr<std::function<bool(T)>> forward_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) = default;
  ChannelReceiver& operator=(ChannelReceiver&&) = default;
  ~ChannelReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
  }
  // The next value, or none when nothing came within `wait`.
  std::optional<T> receive_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mutex);
    if (!state_->ready.wait_for(lock, wait, [&] { return !state_->queue.empty(); })) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace pellakin::voice
