#include "engine/src/pipeline/stale_child.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include <unistd.h>

namespace pellakin::pipeline {
namespace {

process::Child start_sleep() {
  auto child = process::Command("sleep").arg("30").new_process_group(true).spawn();
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::move(*child);
}

std::string sleep_path() {
  const char* path = std::getenv("PATH");
  auto found = process::find_executable("sleep", path ? path : "/usr/bin:/bin");
  EXPECT_TRUE(found);
  return found.value_or("/bin/sleep");
}

TEST(StaleChild, PidFileOfTheSameProgramKillsIt) {
  testing::TempDir dir;
  auto child = start_sleep();
  dir.write("child.pid", "+" + std::to_string(child.pid()) + "\n" + sleep_path() + "\n");
  read_pid_file(dir / "child.pid");
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(std::filesystem::exists(dir / "child.pid"));
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(StaleChild, AnotherProgramOrBadLinesLeaveItAlive) {
  testing::TempDir dir;
  auto child = start_sleep();
  const std::string cases[] = {
      std::to_string(child.pid()) + "\n/usr/bin/env\n",   // the id now runs another program
      std::to_string(child.pid()) + "\n\n",               // no program recorded
      "x" + std::to_string(child.pid()) + "\n" + sleep_path(),
      "1\n/sbin/init\n",
  };
  for (const auto& content : cases) {
    dir.write("child.pid", content);
    read_pid_file(dir / "child.pid");
    EXPECT_FALSE(std::filesystem::exists(dir / "child.pid")) << content;
    EXPECT_EQ(child.try_wait().value(), std::nullopt) << content;  // still running
  }
  EXPECT_FALSE(kill_stale_child(::getpid(), "/proc/self/exe"));
  EXPECT_FALSE(kill_stale_child(4'294'967'296LL, sleep_path()));
  child.kill();
  (void)child.wait();
}

}  // namespace
}  // namespace pellakin::pipeline
