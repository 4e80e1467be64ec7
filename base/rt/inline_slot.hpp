#pragma once
// Short blocking jobs of one kind (brief database reads) that run on their caller's thread when
// no other job of that kind runs anywhere: then the job skips any hand-off, which costs more than
// it. When another runs, the caller takes it elsewhere, so no I/O thread waits behind one.
#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/rt/runtime.hpp"

namespace pellakin::rt {

class InlineSlot {
 public:
  // When `here` and no job of this slot runs, runs `job` at once on the caller's thread and
  // returns its answer (what it throws becomes the error text, as run_blocking gives it); else
  // returns nothing and leaves `job` as it is, for the caller to run elsewhere.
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
