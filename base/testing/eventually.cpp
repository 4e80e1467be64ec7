#include "base/testing/eventually.hpp"

#include <algorithm>
#include <thread>

namespace pellakin::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  using std::chrono::milliseconds;
  // Only the time slept counts towards the bound, as when every poll slept the same 5 ms: a slow
  // `done` on a busy machine does not shorten the wait.
  milliseconds slept{0}, pause{1};
  while (slept < bound) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
    slept += pause;
    pause = std::min(pause * 2, milliseconds(25));
  }
  return done();
}

}  // namespace pellakin::testing
