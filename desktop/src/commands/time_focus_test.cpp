// The focus shortcut's task against a quit: the shell can be gone by the time its wait ends.
#include <gtest/gtest.h>

#include <memory>

#include "base/rt/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "desktop/src/tracker/service_sync/time_state.hpp"
#include "desktop/src/commands/time_focus.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

TEST(FocusShortcut, AQuitWhileItWaitsLeavesItNothingOfTheShellToTouch) {
  auto state = std::make_shared<tracker::TimeState>();
  auto shell = std::make_unique<testing::StubShell>();
  shell->managed().manage(state, "TimeState");
  // Another focus operation has its turn: the shortcut's task waits behind it.
  rt::block_on(state->focus.turns.lock());
  auto task = focus_shortcut_task(*shell);
  ASSERT_TRUE(task);
  auto done = rt::spawn_future(std::move(*task));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return state->focus.turns.waiting() == 1; }));
  shell.reset();  // the quit
  state->focus.turns.unlock();
  done.get();
  // The session started all the same; its notice had nowhere to go.
  std::lock_guard lock(state->focus.mutex);
  EXPECT_TRUE(state->focus.run.has_value());
}

}  // namespace
}  // namespace pellakin::desktop
