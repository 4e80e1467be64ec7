#include "base/testing/eventually.hpp"

#include <chrono>
#include <thread>

namespace pellakin::testing {

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace pellakin::testing
