#include "engine/src/computer/child_runner.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/testing/eventually.hpp"
#include "base/testing/process_group.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::computer {
namespace {

ToolRun shell_run(const std::string& script) {
  ToolRun run;
  run.program = "/bin/sh";
  run.args = {"-c", script};
  run.timeout = std::chrono::seconds(30);
  return run;
}

TEST(ChildRunner, AGrandchildHoldingTheOutputIsKilledWithItsGroup) {
  testing::TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  const auto late = dir / "late";
  // The grandchild keeps the output open for two minutes and would then leave its mark.
  auto run = shell_run("(/bin/sleep 120; touch '" + late.string() + "') & echo $! > '" + pid_file.string() +
                       "'; echo done; exit 0");
  auto out = run_computer_child(run);
  ASSERT_TRUE(out) << out.error();
  // The output waits 2 s for the pipe, then the group is killed and the output taken.
  EXPECT_TRUE(out->exited);
  EXPECT_EQ(out->code, 0);
  pid_t grandchild = std::stoi(testing::read_file(pid_file));
  EXPECT_TRUE(testing::wait_gone(grandchild));
  EXPECT_FALSE(std::filesystem::exists(late));  // its sleep was cut short, not waited out
}

TEST(ChildRunner, StopsTimeOutsAndBoundedStandardError) {
  std::atomic<uint64_t> generation{0};
  {
    testing::TempDir dir;
    // The child names itself, sleeps and would then leave its mark.
    auto run = shell_run("echo $$ > '" + (dir / "child.pid").string() + "'; touch '" + (dir / "started").string() +
                         "'; /bin/sleep 10; touch '" + (dir / "slept").string() + "'");
    run.stop_generation = &generation;
    run.generation_at_start = generation.load();
    std::thread stopper([&] {
      ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "started"); }));
      generation.fetch_add(1);
    });
    auto out = run_computer_child(run);
    stopper.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "stopped by the user before the action finished");
    // Killed in its sleep: gone, and the mark it would leave after the sleep never made.
    EXPECT_TRUE(testing::wait_gone(std::stoi(testing::read_file(dir / "child.pid"))));
    EXPECT_FALSE(std::filesystem::exists(dir / "slept"));
  }
  {
    auto run = shell_run("exec /bin/sleep 10");
    run.stop = std::make_shared<std::atomic<bool>>(true);
    auto out = run_computer_child(run);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "stopped by the user before the mouse action finished");
  }
  {
    auto run = shell_run("exec /bin/sleep 10");
    run.timeout = std::chrono::milliseconds(100);
    auto out = run_computer_child(run);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "the computer helper timed out");
  }
  {
    // 100 kB on standard error: only whole pieces within 16 KiB are kept, and the child is never
    // blocked on the rest.
    auto run = shell_run("head -c 100000 /dev/zero | tr '\\0' e >&2; echo fine");
    auto out = run_computer_child(run);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, "fine\n");
    EXPECT_LE(out->err.size(), kChildErrorLimit);
    EXPECT_GT(out->err.size(), 0u);
  }
  {
    ToolRun run;
    run.program = "/nonexistent/agent-desktop";
    auto out = run_computer_child(run);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "computer helper not installed");
  }
}

TEST(ChildRunner, ExitFailureTexts) {
  struct Case {
    ToolOutput output;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"", "", true, 3}, "the command failed (exit 3)"},
      {{"", "", false, 0}, "the command failed (stopped by a signal)"},
      {{"", "   \n   second line\r\nthird", true, 1}, "second line"},
      {{"", std::string(300, 'w'), true, 1}, std::string(200, 'w') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_failure_text(c.output, "the command failed"), c.expected);
}

}  // namespace
}  // namespace pellakin::computer
