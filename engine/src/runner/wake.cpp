#include "engine/src/runner/wake.hpp"

#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::runner {
namespace {

rt::Task<void> woken(core::Notify& wake) { co_await wake.async_wait(); }

}  // namespace

rt::Task<void> wait_for_wake(core::Notify& wake, std::chrono::steady_clock::duration limit) {
  if (limit <= std::chrono::steady_clock::duration::zero()) co_return;
  auto raced = rt::race(woken(wake), rt::sleep_for(limit));
  co_await std::move(raced);
}

}  // namespace pellakin::runner
