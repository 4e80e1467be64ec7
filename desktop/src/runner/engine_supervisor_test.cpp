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

#include "base/fs/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop::runner {
namespace {

TEST(OwnerSettings, KeepAwakeFlipsAndPauseOfAStoppedEngineUnpausesBothSavedToRunnerJson) {
  pellakin::testing::TempDir temp;
  SupervisorSettings settings;
  settings.settings_file = temp.path() / "runner.json";
  EngineSupervisor supervisor(settings, Prefs{true, false});
  ASSERT_TRUE(supervisor.toggle_keep_awake());
  EXPECT_EQ(*fs::read_file(settings.settings_file), "{\n  \"keep_awake\": true,\n  \"paused\": true\n}");
  ASSERT_TRUE(supervisor.toggle_pause());
  EXPECT_EQ(*fs::read_file(settings.settings_file), "{\n  \"keep_awake\": true,\n  \"paused\": false\n}");
  EXPECT_FALSE(supervisor.prefs().paused);
  // A file that cannot be written keeps the values in memory and says why.
  SupervisorSettings nowhere;
  nowhere.settings_file = temp.path() / "missing/dir/runner.json";
  std::filesystem::create_directories(temp.path() / "missing");
  fs::write_file_atomic(temp.path() / "missing/dir", "a file where a folder should be");
  EngineSupervisor unsaved(nowhere, Prefs{});
  auto failed = unsaved.toggle_keep_awake();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("engine: settings not saved: ")) << failed.error();
  EXPECT_TRUE(unsaved.prefs().keep_awake);
}

}  // namespace
}  // namespace pellakin::desktop::runner
