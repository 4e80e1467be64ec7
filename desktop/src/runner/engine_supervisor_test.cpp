#include <gtest/gtest.h>

#include <thread>

#include "desktop/src/runner/engine_supervisor.hpp"

namespace pellakin::desktop::runner {
namespace {

TEST(EngineSwitchOff, HooksRunInOrderUnderTheStartStopLock) {
  EngineSupervisor supervisor({}, {});
  std::vector<std::string> steps;
  supervisor.set_switch_off_hooks({[&] { steps.push_back(supervisor.engine_wanted() ? "stopped, still wanted" : "?"); },
                                   [&] { steps.push_back(supervisor.engine_wanted() ? "?" : "marked off"); }});
  EXPECT_TRUE(supervisor.engine_wanted());
  std::thread a([&] { engine_switch_off(supervisor); });
  a.join();
  EXPECT_EQ(steps, (std::vector<std::string>{"stopped, still wanted", "marked off"}));
  EXPECT_FALSE(supervisor.engine_wanted());
  // Without hooks it only marks the engine off; the lock is free again afterwards.
  EngineSupervisor bare({}, {});
  engine_switch_off(bare);
  EXPECT_FALSE(bare.engine_wanted());
  bare.shutdown_engine();
}

}  // namespace
}  // namespace pellakin::desktop::runner
