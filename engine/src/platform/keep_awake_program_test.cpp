#include "engine/src/platform/keep_awake_program.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace pellakin::platform {
namespace {

TEST(KeepAwakeProgram, CaffeinateFirstThenTheLinuxStandIn) {
  testing::TempDir dir;
  const std::string path = (dir / "bin").string();
  auto none = keep_awake_command("caffeinate", path, 42);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No such file or directory");

  dir.write("bin/systemd-inhibit", "#!/bin/sh\n", 0755);
  dir.write("bin/tail", "#!/bin/sh\n", 0755);
#ifdef __linux__
  auto standin = keep_awake_command("caffeinate", path, 42);
  ASSERT_TRUE(standin);
  EXPECT_EQ(standin->program(), path + "/systemd-inhibit");
  EXPECT_EQ(standin->arguments(),
            (std::vector<std::string>{"--what=idle:sleep", "--who=pellakin", "--why=Keep awake while agents work",
                                      "--mode=block", path + "/tail", "--pid=42", "-f", "/dev/null"}));
  // A systemd-inhibit that cannot reach logind: its words are the reason.
  dir.write("bin/systemd-inhibit", "#!/bin/sh\necho 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n",
            0755);
  auto refused = keep_awake_command("caffeinate", path, 42);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to connect to bus: No such file or directory");
#endif

  dir.write("bin/caffeinate", "#!/bin/sh\n", 0755);
  auto caffeinate = keep_awake_command("caffeinate", path, 42);
  ASSERT_TRUE(caffeinate);
  EXPECT_EQ(caffeinate->program(), path + "/caffeinate");
  EXPECT_EQ(caffeinate->arguments(), (std::vector<std::string>{"-i", "-w", "42"}));
}

}  // namespace
}  // namespace pellakin::platform
