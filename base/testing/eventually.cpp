#include "base/testing/eventually.hpp"

#include <algorithm>
#include <thread>

namespace pellakin::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  // The bound is that of polling every 5 ms: `bound` of sleep plus one look per 5 ms of it, so a
  // `done` that is slow on a busy machine (a request to a sanitised program) gets as long as
  // before, with fewer looks.
  const auto looks_then = std::max<int64_t>(1, bound.count() / 5);
  Clock::duration slept{0}, looking{0};
  milliseconds pause{1};
  for (int64_t looks = 1;; ++looks) {
    const auto before = Clock::now();
    if (done()) return true;
    const auto look = Clock::now() - before;
    looking += look;
    const auto allowed = bound + looking * looks_then / looks;  // sleep plus looks, as 5 ms polling had
    if (slept >= bound && slept + looking >= allowed) return false;
    // A look that starts a program (a screenshot, a query tool) takes longer than the pause: the
    // wait after it is as long as it took, so at most half of the wait goes on looking.
    const auto wait = std::max<Clock::duration>(pause, std::min<Clock::duration>(look, milliseconds(500)));
    std::this_thread::sleep_for(wait);
    slept += wait;
    pause = std::min(pause * 2, milliseconds(25));
  }
}

}  // namespace pellakin::testing
