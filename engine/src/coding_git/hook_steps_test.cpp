#include "engine/src/coding_git/hook_steps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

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


// The hooks of one press in the walls (here a stand-in shell) share one start of them where each
// can enter a Landlock domain of its own below the runner (else each gets walls of its own), and
// each still gets its own arguments, input and variables word for word, its own words and exit
// code; the press's end ends the runner.
TEST(HookStep, WalledHooksOfAPressShareOneRunnerWhereEachGetsADomainOfItsOwn) {
  testing::TempDir tmp;
  const std::filesystem::path hooks = tmp / "hooks";
  std::filesystem::create_directories(hooks);
  std::ofstream(hooks / "pre-push") << "#!/bin/sh\nfor a; do printf '[%s]\\n' \"$a\" >&2; done\n"
                                       "echo \"$SAID\" >&2\ncat >&2\necho out\nexit 3\n";
  std::ofstream(hooks / "post-commit") << "#!/bin/sh\nprintf 'no line end'\n[ -z \"$SAID\" ]\n";
  for (const char* name : {"pre-push", "post-commit"})
    std::filesystem::permissions(hooks / name, std::filesystem::perms::owner_all);
  auto starts = std::make_shared<int>(0);
  const StepShell stand_in_walls = [starts] {
    ++*starts;
    return Result<std::optional<core::GitWalls>>(core::GitWalls(process::Command("/bin/sh")));
  };
  use_hook_domain_program(PK_SANDBOX_EXEC);
  const HookPlan plan{.run_hooks = hooks.string(), .walled = true, .domain_step = hook_domain_step()};
  auto refused = rt::block_on(run_hook_step(plan, stand_in_walls, "pre-push", tmp.path().string(),
                                            {"it's", "two\nlines", "$HOME `x`"}, "input one\ninput two\n",
                                            {{"SAID", "a 'quoted' $word"}}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("[it's]\n[two\nlines]\n[$HOME `x`]\na 'quoted' $word\ninput one\ninput two"))
      << refused.error();
  // The variable was that hook's alone; a hook that refuses nothing says nothing.
  auto said = rt::block_on(run_hook_step(plan, stand_in_walls, "post-commit", tmp.path().string(), {}));
  ASSERT_TRUE(said) << said.error();
  EXPECT_FALSE(*said);
  EXPECT_EQ(*starts, plan.domain_step ? 1 : 2);
  EXPECT_EQ(plan.runner->started(), plan.domain_step.has_value());
  rt::block_on(end_hooks(plan));
  EXPECT_FALSE(plan.runner->started());
}

}  // namespace
}  // namespace pellakin::coding_git
