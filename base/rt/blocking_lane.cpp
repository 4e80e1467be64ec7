#include "base/rt/blocking_lane.hpp"

#include <boost/asio/async_result.hpp>
#include <deque>
#include <mutex>

namespace pellakin::rt {
namespace detail {

// `busy` while a job runs or the lane's thread drains: then new jobs queue behind.
struct LaneQueue {
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> jobs;
  bool busy = false;
};

namespace {

void drain_lane(const std::shared_ptr<LaneQueue>& lane) {
  std::unique_lock lock(lane->mutex);
  while (!lane->jobs.empty()) {
    auto job = std::move(lane->jobs.front());
    lane->jobs.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  lane->busy = false;
}

void queue_on_lane(const std::shared_ptr<LaneQueue>& lane, std::move_only_function<void()> job) {
  {
    std::lock_guard lock(lane->mutex);
    lane->jobs.push_back(std::move(job));
    if (lane->busy) return;
    lane->busy = true;
  }
  submit_blocking([lane] { drain_lane(lane); });
}

// Takes the idle lane for a job run by its caller.
bool take_idle_lane(LaneQueue& lane) {
  std::lock_guard lock(lane.mutex);
  if (lane.busy) return false;
  lane.busy = true;
  return true;
}

// After a job run by its caller: what queued meanwhile goes to a lane thread.
void release_lane(const std::shared_ptr<LaneQueue>& lane) {
  {
    std::lock_guard lock(lane->mutex);
    if (lane->jobs.empty()) {
      lane->busy = false;
      return;
    }
  }
  submit_blocking([lane] { drain_lane(lane); });
}

}  // namespace

Task<void> on_lane(std::shared_ptr<LaneQueue> lane, std::move_only_function<void()> job, bool here) {
  if (here && take_idle_lane(*lane)) {
    // The job catches its own failures (BlockingJob::run).
    job();
    release_lane(lane);
    co_return;
  }
  auto caller = co_await asio::this_coro::executor;
  auto initiation = [lane, job = std::move(job), caller](auto handler) mutable {
    queue_on_lane(lane, [job = std::move(job), caller, handler = std::move(handler)]() mutable {
      job();
      asio::post(caller, std::move(handler));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
}

}  // namespace detail

BlockingLane::BlockingLane() : queue_(std::make_shared<detail::LaneQueue>()) {}

}  // namespace pellakin::rt
