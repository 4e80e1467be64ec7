#include "base/process/proc_info.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"

namespace pellakin::process {
namespace {

TEST(ProcInfo, ParentAndCommandLineOfAChildThenOfItsZombieThenOfNothing) {
  // Waits on its open input, so it is alive until killed (an argument that ends in a space would
  // make sleep refuse it and exit at once).
  auto child = Command("/bin/sh").args({"-c", "read line", "x "}).std_in(Stdio::pipe).spawn();
  ASSERT_TRUE(child);
  const auto pid = static_cast<uint32_t>(child->pid());
  EXPECT_EQ(parent_pid(pid), static_cast<uint32_t>(::getpid()));
  // Read just after the start, the program may still be mid-exec: its name set, its arguments
  // not yet in place.
  EXPECT_TRUE(testing::eventually([&] { return command_line(pid) == "/bin/sh -c read line x "; }))
      << command_line(pid).value_or("(none)");

  // Killed but not yet reaped: no arguments any more, the name in brackets as ps shows it.
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  EXPECT_TRUE(testing::eventually([&] { return command_line(pid) == "[sh]"; }));
  EXPECT_EQ(parent_pid(pid), static_cast<uint32_t>(::getpid()));
  child->wait();
  EXPECT_EQ(parent_pid(pid), std::nullopt);
  EXPECT_EQ(command_line(pid), std::nullopt);
  EXPECT_EQ(parent_pid(0), std::nullopt);
  EXPECT_EQ(command_line(0x80000000u), std::nullopt);
}

TEST(ProcInfo, StartTimeReadPastANameThatLooksLikeFieldsAndTheSession) {
  const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 19 20\n";
  EXPECT_EQ(start_ticks_from_stat("42 (a) 1 2 3 (b) c)" + fields), 987654321u);
  EXPECT_EQ(start_ticks_from_stat("42 (a)" + fields.substr(0, fields.find(" 987654321"))), std::nullopt);
  EXPECT_EQ(start_ticks_from_stat("42 (a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x 19"), std::nullopt);
  // The same process reads the same start every time.
  const auto self = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(start_ticks(self));
  EXPECT_EQ(start_ticks(self), start_ticks(self));
  EXPECT_EQ(start_ticks(0), std::nullopt);
  EXPECT_EQ(session_of(self), static_cast<uint32_t>(::getsid(0)));
  EXPECT_EQ(session_of(0), std::nullopt);
}

TEST(ProcInfo, ChildrenAndTheNumberInTheInnermostNamespace) {
  auto child = Command("/bin/sh").args({"-c", "sleep 300 & read line"}).std_in(Stdio::pipe).spawn();
  ASSERT_TRUE(child);
  const auto pid = static_cast<uint32_t>(child->pid());
  auto kids = child_pids(static_cast<uint32_t>(::getpid()));
  if (!kids) GTEST_SKIP() << "no lists of children here";
  EXPECT_NE(std::find(kids->begin(), kids->end(), pid), kids->end());
  std::optional<std::vector<uint32_t>> below;
  EXPECT_TRUE(testing::eventually([&] {
    below = child_pids(pid);
    return below && below->size() == 1 && command_line(below->front()) == "sleep 300";
  }));
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  child->wait();
  if (below && below->size() == 1) ::kill(static_cast<pid_t>(below->front()), SIGKILL);
  EXPECT_EQ(child_pids(pid), std::nullopt);

  for (auto [status, inner] : std::vector<std::pair<std::string, std::optional<uint32_t>>>{
           {"Name:\tsh\nNSpid:\t4242\n", 4242},
           {"Name:\tsh\nNSpid:\t4242\t17\t1\nNSpgid:\t4242\n", 1},
           {"Name:\tsh\nPid:\t4242\n", std::nullopt},
           {"Name:\tsh\nNSpid:\t\n", std::nullopt}})
    EXPECT_EQ(innermost_pid_from_status(status), inner) << status;
}

}  // namespace
}  // namespace pellakin::process
