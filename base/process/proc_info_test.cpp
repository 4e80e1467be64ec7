#include "base/process/proc_info.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

}  // namespace
}  // namespace pellakin::process
