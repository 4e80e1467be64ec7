#include "base/process/proc_info.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"

namespace pellakin::process {
namespace {

TEST(ProcInfo, ParentAndCommandLineOfAChildThenOfItsZombieThenOfNothing) {
  auto child = Command("/bin/sleep").args({"30", "1e9 "}).std_in(Stdio::null).spawn();
  ASSERT_TRUE(child);
  const auto pid = static_cast<uint32_t>(child->pid());
  EXPECT_EQ(parent_pid(pid), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(command_line(pid), "/bin/sleep 30 1e9 ");

  // Killed but not yet reaped: no arguments any more, the name in brackets as ps shows it.
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  EXPECT_TRUE(testing::eventually([&] { return command_line(pid) == "[sleep]"; }));
  EXPECT_EQ(parent_pid(pid), static_cast<uint32_t>(::getpid()));
  child->wait();
  EXPECT_EQ(parent_pid(pid), std::nullopt);
  EXPECT_EQ(command_line(pid), std::nullopt);
  EXPECT_EQ(parent_pid(0), std::nullopt);
  EXPECT_EQ(command_line(0x80000000u), std::nullopt);
}

}  // namespace
}  // namespace pellakin::process
