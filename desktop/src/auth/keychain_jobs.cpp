#include "desktop/src/auth/keychain_jobs.hpp"

#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace pellakin::desktop {

struct KeychainJobs::Queue {
  std::mutex inline_mutex;  // one inline call at a time
  std::mutex mutex;         // guards what follows; never held across a job
  std::deque<std::function<void()>> jobs;
  bool thread_up = false;
};

KeychainJobs::KeychainJobs(bool own_thread) : own_thread_(own_thread), queue_(std::make_shared<Queue>()) {}

void KeychainJobs::run(std::function<void()> job) {
  if (!own_thread_) {
    std::lock_guard lock(queue_->inline_mutex);
    job();
    return;
  }
  std::unique_lock lock(queue_->mutex);
  queue_->jobs.push_back(std::move(job));
  if (queue_->thread_up) return;
  queue_->thread_up = true;
  try {
    // Detached and holding the queue: an exit never waits for a prompt no one answers.
    std::thread([queue = queue_] {
      std::unique_lock held(queue->mutex);
      while (!queue->jobs.empty()) {
        auto next = std::move(queue->jobs.front());
        queue->jobs.pop_front();
        held.unlock();
        next();
        held.lock();
      }
      queue->thread_up = false;
    }).detach();
  } catch (const std::system_error&) {
    queue_->thread_up = false;
    auto pending = std::move(queue_->jobs);
    queue_->jobs.clear();
    lock.unlock();
    for (auto& j : pending) j();
  }
}

}  // namespace pellakin::desktop
