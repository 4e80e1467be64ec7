#include "desktop/src/tracker/tracker_handle.hpp"

namespace pellakin::desktop::tracker {
namespace {

// Until activity recording lands the tracker only answers its stop.
void stand_in_loop(TrackerInbox& inbox) {
  while (auto message = inbox.receive()) {
    if (message->kind == TrackerMessage::Kind::stop) {
      if (message->reply) message->reply->set_value();
      return;
    }
  }
}

std::mutex g_loop_mutex;
TrackerLoop g_loop = stand_in_loop;

}  // namespace

std::optional<TrackerMessage> TrackerInbox::receive() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !queue_.empty() || senders_gone_; });
  if (queue_.empty()) return std::nullopt;
  auto message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

bool TrackerInbox::push(TrackerMessage message) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return false;
  queue_.push_back(std::move(message));
  cv_.notify_one();
  return true;
}

void TrackerInbox::close_senders() {
  std::lock_guard lock(mutex_);
  senders_gone_ = true;
  cv_.notify_all();
}

void set_tracker_loop(TrackerLoop loop) {
  std::lock_guard lock(g_loop_mutex);
  g_loop = std::move(loop);
}

std::shared_ptr<TrackerHandle> TrackerHandle::start() {
  auto handle = std::make_shared<TrackerHandle>();
  handle->inbox_ = std::make_shared<TrackerInbox>();
  TrackerLoop loop;
  {
    std::lock_guard lock(g_loop_mutex);
    loop = g_loop;
  }
  handle->thread.emplace([inbox = handle->inbox_, loop = std::move(loop)] {
    loop(*inbox);
    std::lock_guard lock(inbox->mutex_);
    inbox->receiver_gone_ = true;
  });
  return handle;
}

TrackerHandle::~TrackerHandle() {
  if (thread && thread->joinable()) thread->detach();
}

bool TrackerHandle::send(TrackerMessage message) { return inbox_->push(std::move(message)); }

}  // namespace pellakin::desktop::tracker
