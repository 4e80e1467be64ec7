#include "base/process/helper_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "base/testing/process_group.hpp"

namespace pellakin::process {
namespace {

using pellakin::testing::wait_gone;

pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

ChildRun sh(std::string script) {
  ChildRun run;
  run.program = "/bin/sh";
  run.args = {"-c", std::move(script)};
  run.path = "/usr/bin:/bin";
  run.limit = std::chrono::seconds(30);
  return run;
}

TEST(HelperRunner, InputOutputPathAndExitStatus) {
  ChildRun echo = sh("cat; echo \"$PATH\" >&2");
  echo.input = "hello\n";
  echo.path = "/usr/bin:/bin:/opt/helper-test";
  auto out = run_child_with_input(echo);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "hello\n");
  EXPECT_EQ(out->err, "/usr/bin:/bin:/opt/helper-test\n");
  EXPECT_TRUE(out->success);

  auto failed = run_child_with_input(sh("exit 2"));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);

  // A helper that never reads a large input still finishes cleanly.
  ChildRun deaf = sh("exit 0");
  deaf.input = std::string(1 << 20, 'x');
  auto ignored = run_child_with_input(deaf);
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->success);

  ChildRun missing = sh("");
  missing.program = "/no/such/helper";
  EXPECT_EQ(run_child_with_input(missing).error(), "Could not start the helper");
}

TEST(HelperRunner, OutputIsCappedAndTheRestDrained) {
  auto out = run_child_with_input(sh("head -c 10485760 /dev/zero; echo done >&2"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->out.size(), output_cap);
  EXPECT_EQ(out->err, "done\n");
}

TEST(HelperRunner, AHardCapEndsTheRunOnceOutputPassesIt) {
  // A child that would print forever: passing the cap must end it, not the time limit.
  ChildRun endless = sh("yes");
  endless.limit = std::chrono::hours(1);
  endless.output_cap = 1000;
  auto out = run_child_with_input(endless);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->over_cap);
  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->out.size(), 1000u);

  ChildRun fits = sh("printf 0123456789");
  fits.output_cap = 10;
  out = run_child_with_input(fits);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->over_cap);
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->out, "0123456789");
}

TEST(HelperRunner, TimeLimitAndNormalExitEndTheGroup) {
  testing::TempDir tmp;
  ChildRun slow = sh("sleep 60 & echo $! > " + (tmp / "slow").string() + "; wait");
  // Long enough for the shell to start and write the id even on a loaded machine (at 300 ms the
  // limit could end it first, leaving no id to check).
  slow.limit = std::chrono::seconds(3);
  EXPECT_EQ(run_child_with_input(slow).error(), "The helper timed out");
  pid_t left = read_pid(tmp / "slow");
  ASSERT_GT(left, 1);
  EXPECT_TRUE(wait_gone(left));

  // The helper exits at once but leaves a process behind that holds its output open.
  auto quick = run_child_with_input(sh("sleep 60 & echo $! > " + (tmp / "quick").string()));
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_TRUE(quick->success);
  pid_t behind = read_pid(tmp / "quick");
  EXPECT_TRUE(wait_gone(behind));
}

TEST(HelperRunner, StopFlagEndsTheRun) {
  testing::TempDir tmp;
  auto marker = tmp / "started";
  ChildRun run = sh("touch " + marker.string() + "; sleep 60");
  run.stop = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([&] {
    for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) ::usleep(1000);
    run.stop->store(true);
  });
  auto out = run_child_with_input(run);
  stopper.join();
  EXPECT_EQ(out.error(), "The helper timed out");
}

TEST(HelperRunner, AChildTheSystemReapsEndsTheRunWithTheFailedPoll) {
  // With SIGCHLD ignored the system reaps every child itself: each poll then fails, which must
  // end the run at once with that error rather than wait out the limit as if the helper ran.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  ChildRun quick = sh("exit 0");
  quick.limit = std::chrono::seconds(20);
  auto out = run_child_with_input(quick);
  ::sigaction(SIGCHLD, &before, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "No child processes");
}

}  // namespace
}  // namespace pellakin::process
