#include "engine/src/runner/runner_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace pellakin::runner {
namespace {

uint8_t state_of(RunnerHost& host) {
  std::lock_guard lock(host.state_lock());
  return host.state_locked();
}

// A kept wake-up is what the status writer would see on its next wait.
bool woken(core::Notify& changed) { return changed.wait_for(std::chrono::milliseconds(0)); }

TEST(RunnerHostState, WakesTheStatusWriterOnlyOnChange) {
  auto changed = std::make_shared<core::Notify>();
  RunnerHost host(changed);
  EXPECT_EQ(state_of(host), 5);  // none set yet
  EXPECT_FALSE(woken(*changed));

  host.set_state(1);
  EXPECT_TRUE(woken(*changed));
  host.set_state(1);  // unchanged
  EXPECT_FALSE(woken(*changed));

  host.set_failing_state(1);  // the failing bit makes it another code
  EXPECT_TRUE(woken(*changed));
  EXPECT_EQ(state_of(host), 3);
}

TEST(RunnerHostState, TheFirstCodeWakesEvenWhenItIsTheUnsetOne) {
  auto changed = std::make_shared<core::Notify>();
  RunnerHost host(changed);
  host.set_state(5);
  EXPECT_TRUE(woken(*changed));
}

}  // namespace
}  // namespace pellakin::runner
