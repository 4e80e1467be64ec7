#include "engine/src/coding_git/hook_steps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process/command_output.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::coding_git {
namespace {

// What the chat says of a hook that never ends (the press is stopped at the limit) and of one
// that could not start, as the user reads it.
TEST(HookStartFailure, NamesTheHookAndTheLimit) {
  EXPECT_EQ(hook_start_failure("pre-commit", process::timed_out_text),
            "The pre-commit hook did not end within 120 seconds, so it was stopped and nothing was done");
  EXPECT_EQ(hook_start_failure("pre-push", "Too many open files"), "The pre-push hook could not be run: Too many open files");
}

// A hook that never ends is stopped at its plan's limit, its whole process group with it, and the
// press reads the same sentence in the walls (here a stand-in shell) and without them.
TEST(HookStep, ANeverEndingHookIsStoppedAtItsLimit) {
  testing::TempDir tmp;
  const std::filesystem::path hooks = tmp / "hooks";
  const std::filesystem::path pidfile = tmp / "pid";
  std::filesystem::create_directories(hooks);
  std::ofstream(hooks / "pre-commit") << "#!/bin/sh\nsleep 600 &\necho $! > '" << pidfile.string() << "'\nwait\n";
  std::filesystem::permissions(hooks / "pre-commit", std::filesystem::perms::owner_all);
  const StepShell no_walls = [] { return Result<std::optional<core::GitWalls>>(std::nullopt); };
  const StepShell stand_in_walls = [] {
    return Result<std::optional<core::GitWalls>>(core::GitWalls(process::Command("/bin/sh")));
  };
  for (bool walled : {false, true}) {
    SCOPED_TRACE(walled ? "walled" : "no walls");
    std::filesystem::remove(pidfile);
    const HookPlan plan{.run_hooks = hooks.string(), .walled = walled, .limit = std::chrono::milliseconds(1500)};
    auto ran = rt::block_on(run_hook_step(plan, walled ? stand_in_walls : no_walls, "pre-commit", tmp.path().string(), {}));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "The pre-commit hook did not end within 1500 milliseconds, so it was stopped and nothing was done");
    std::ifstream in(pidfile);
    pid_t sleeper = 0;
    ASSERT_TRUE(in >> sleeper);
    EXPECT_TRUE(pellakin::testing::wait_gone(sleeper));
  }
}

}  // namespace
}  // namespace pellakin::coding_git
