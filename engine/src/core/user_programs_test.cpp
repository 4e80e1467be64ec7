#include "engine/src/core/user_programs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/rt/search_path.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::core {
namespace {

// A program by its bare name comes from a folder no run may write before one a run may (here, as
// a process with no filter of the engine's leaves them out, the home's); one found only where a
// run may write is still the user's program there; a path is taken as it stands.
TEST(UserPrograms, ABareNameTakesTheFolderNoRunWritesFirst) {
  const rt::RunFolderFilter before = rt::leave_out_run_folders(nullptr);
  testing::TempDir t;
  const std::string home = t.path().string() + "/home", tools = t.path().string() + "/tools";
  t.write("home/bin/claude", "#!/bin/sh\n", 0755);
  t.write("tools/claude", "#!/bin/sh\n", 0755);
  t.write("home/bin/only-here", "#!/bin/sh\n", 0755);
  const char* old_home = std::getenv("HOME");
  const std::string kept = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  const std::string path = home + "/bin:" + tools;
  EXPECT_EQ(find_user_program("claude", path), tools + "/claude");
  EXPECT_EQ(find_user_program("only-here", path), home + "/bin/only-here");
  EXPECT_EQ(find_user_program(home + "/bin/claude", tools), home + "/bin/claude");
  EXPECT_EQ(find_user_program("missing", path), std::nullopt);
  (void)rt::leave_out_run_folders(before);
  if (old_home) ::setenv("HOME", kept.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace pellakin::core
