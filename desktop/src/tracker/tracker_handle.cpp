#include "desktop/src/tracker/tracker_handle.hpp"

namespace pellakin::desktop::tracker {
namespace {
std::mutex g_tracker_loop_mutex;
TrackerLoop g_tracker_loop;
}  // namespace

// test seam
void set_tracker_loop(TrackerLoop loop) {
  std::lock_guard lock(g_tracker_loop_mutex);
  g_tracker_loop = std::move(loop);
}

TrackerLoop tracker_loop_override() {
  std::lock_guard lock(g_tracker_loop_mutex);
  return g_tracker_loop;
}

TrackerInbox::Outcome TrackerInbox::receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !queue_.empty(); };
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, ready)) return Timeout{};
  } else {
    cv_.wait(lock, ready);
  }
  TrackerMsg message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

std::optional<TrackerMsg> TrackerInbox::push(TrackerMsg message) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return message;
  queue_.push_back(std::move(message));
  cv_.notify_one();
  return std::nullopt;
}

bool TrackerInbox::stop_waiting() {
  std::lock_guard lock(mutex_);
  for (const auto& message : queue_)
    if (std::holds_alternative<TrackerMsg::Stop>(message.body)) return true;
  return false;
}

void TrackerInbox::close_receiver() {
  std::deque<TrackerMsg> dropped;  // their promises break outside the lock
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  dropped.swap(queue_);
}

std::optional<TrackerMsg> TrackerSender::send(TrackerMsg message) const {
  if (!inbox_) return message;
  return inbox_->push(std::move(message));
}

bool send_tracker_message(const TrackerSender& sender, TrackerMsg message) {
  return !sender.send(std::move(message)).has_value();
}

TrackerHandle::~TrackerHandle() {
  if (thread) pthread_detach(*thread);
}

TimeSettings time_settings_snapshot(const TrackerShared& shared) {
  std::lock_guard lock(shared.settings_mutex);
  return shared.settings;
}

TrackerStatus tracker_runtime_snapshot(const TrackerShared& shared) {
  std::lock_guard lock(shared.status_mutex);
  return shared.status;
}

}  // namespace pellakin::desktop::tracker
