#include "engine/src/rt/guard_pipe.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::rt {
namespace {

TEST(GuardPipe, SetLineSkipsIdsBelowTwo) {
  EXPECT_EQ(guard_set_line({}), "=\n");
  EXPECT_EQ(guard_set_line({9, 1, 3, -4, 2, 0}), "= 9 3 2\n");
}

using pellakin::testing::eventually;

// A stand-in guard records its argument, folder and input, so the engine side can be checked
// without the real one; then it is killed, and the next write finds the pipe broken.
TEST(GuardPipe, WritesLinesToTheGuardAndForgetsADeadOne) {
  testing::TempDir dir;
  auto log = dir / "input";
  auto info = dir / "info";
  auto fake = dir.write("guard",
                        "#!/bin/sh\necho \"$1 $(pwd) $$\" > '" + info.string() + "'\nexec cat > '" + log.string() + "'\n",
                        0755);
  guard_write("+ 1\n");  // no guard yet: nothing happens
  EXPECT_FALSE(has_runner_guard());
  start_runner_guard_at(fake.string());
  ASSERT_TRUE(has_runner_guard());
  guard_announce(4321);
  guard_announce(-1);
  send_guard_set({7, 1, 8});
  ASSERT_TRUE(eventually([&] { return testing::read_file(log) == "+ 4321\n= 7 8\n"; })) << testing::read_file(log);
  std::string who = testing::read_file(info);
  EXPECT_TRUE(who.starts_with("runner-guard / ")) << who;
  pid_t pid = std::stoi(who.substr(who.rfind(' ') + 1));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    guard_write("=\n");
    return !has_runner_guard();
  }));
}

}  // namespace
}  // namespace pellakin::rt
