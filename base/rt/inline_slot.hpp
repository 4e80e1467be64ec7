#pragma once
// Short blocking jobs of one kind (brief database reads) that run on their caller's executor
// when no other job of that kind runs anywhere: then the job skips the hand-off to the blocking
// pool and back, which costs more than it. When others run, it goes to the pool as run_blocking
// sends it, so a burst still spreads over the pool's threads and no I/O thread waits behind one.
#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/defer.hpp>

#include "base/rt/runtime.hpp"

namespace pellakin::rt {

class InlineSlot {
 public:
  // Runs `job` on the caller's executor when `here` is set and no job of this slot runs, else on
  // the blocking pool; resumes on the caller's executor either way. Errors as run_blocking gives
  // them. `others_queued`: other work (other connections' completions) may wait on this thread.
  template <class F>
  auto run(F job, bool here, bool others_queued = true)
      -> Task<typename detail::BlockingValue<std::invoke_result_t<F>>::type> {
    bool alone = running_.fetch_add(1, std::memory_order_acq_rel) == 0;
    Running counted{running_};
    if (here && alone) {
      // Behind what this thread has queued already (a deferred resumption wakes no other thread):
      // run straight inside the handler that read the call, the job held back the completions
      // of other connections, and their replies' tail latency grew. With nothing else there,
      // the detour is a poll of the reactor and a pass of the scheduler for nothing.
      if (others_queued) {
        auto here_executor = co_await asio::this_coro::executor;
        // Named first: g++ 12 destroys a temporary with a destructor inside a co_await twice.
        auto resumed = asio::defer(here_executor, asio::use_awaitable);
        co_await std::move(resumed);
      }
      co_return detail::run_caught(job);
    }
    auto task = run_blocking(std::move(job));
    co_return co_await std::move(task);
  }

  // As run for a caller with nothing queued behind it, without a coroutine of its own: when
  // `here` and no job of this slot runs, runs `job` at once and returns its answer; else returns
  // nothing and leaves `job` as it is, for run.
  template <class F>
  auto run_now(F& job, bool here) -> std::optional<typename detail::BlockingValue<std::invoke_result_t<F&>>::type> {
    if (!here) return std::nullopt;
    bool alone = running_.fetch_add(1, std::memory_order_acq_rel) == 0;
    Running counted{running_};
    if (!alone) return std::nullopt;
    return detail::run_caught(job);
  }

 private:
  struct Running {
    std::atomic<int>& count;
    ~Running() { count.fetch_sub(1, std::memory_order_acq_rel); }
  };
  std::atomic<int> running_{0};
};

// Whether nobody holds `lock` at this moment: a hint for `here` only, as it may be taken a
// moment later.
inline bool looks_free(std::mutex& lock) {
  if (!lock.try_lock()) return false;
  lock.unlock();
  return true;
}

}  // namespace pellakin::rt
