#pragma once
// Short blocking jobs that all need one lock (the database) run one after another in a lane: one
// blocking-pool thread drains the lane's queue back to back. A burst of such jobs then costs
// neither a thread per waiting job nor a hand-over of the lock from thread to thread (each one a
// sleep and a wake-up while the lock stands unused), and a job that finds the lane idle can run
// at once on its caller's thread, with no hand-off at all.
#include <memory>
#include <type_traits>

#include "base/rt/runtime.hpp"

namespace pellakin::rt {

namespace detail {
struct LaneQueue;
// Runs `job` in the lane (on the caller's thread when `here` and the lane is idle) and resumes
// on the caller's executor; compiled once (blocking_lane.cpp).
Task<void> on_lane(std::shared_ptr<LaneQueue> lane, std::move_only_function<void()> job, bool here);
}  // namespace detail

class BlockingLane {
 public:
  BlockingLane();

  // Runs `job` after the jobs queued before it and resumes on the caller's executor. With
  // `here` set and nothing queued or running, it runs at once on the caller's thread: only for
  // a job short enough to hold an I/O thread for. Errors as run_blocking gives them.
  template <class F>
  auto run(F job, bool here) -> Task<typename detail::BlockingValue<std::invoke_result_t<F>>::type> {
    // Shared with the lane's thread, as in run_blocking.
    auto state = std::make_shared<detail::BlockingJob<F>>();
    state->job.emplace(std::move(job));
    // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
    auto ran = detail::on_lane(queue_, [state] { state->run(); }, here);
    co_await std::move(ran);
    co_return std::move(*state->out);
  }

 private:
  // Outlives the lane while a queued job still needs it.
  std::shared_ptr<detail::LaneQueue> queue_;
};

}  // namespace pellakin::rt
