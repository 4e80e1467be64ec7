#include "engine/src/core/user_programs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/rt/search_path.hpp"
#include "base/testing/scoped_env.hpp"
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

// A version manager's shim picks its program by the version files of the folder it starts in (a
// run writes its workspace's): it is never taken, the program it stands for is; a program further
// along the path comes first.
TEST(UserPrograms, AShimIsNeverTakenButTheInstallItStandsFor) {
  const rt::RunFolderFilter before = rt::leave_out_run_folders(nullptr);
  testing::TempDir t;
  const std::string home = t.path().string() + "/home", tools = t.path().string() + "/tools";
  for (const char* shim : {"home/.asdf/shims/claude", "home/.asdf/shims/orphan", "home/.asdf/shims/tool",
                           "home/.local/share/mise/shims/codex"})
    t.write(shim, "#!/bin/sh\nexec asdf exec \"$0\" \"$@\"\n", 0755);
  t.write("home/.asdf/installs/nodejs/18.0.0/bin/claude", "#!/bin/sh\n", 0755);
  t.write("home/.asdf/installs/nodejs/20.1.0/bin/claude", "#!/bin/sh\n", 0755);
  t.write("home/.local/share/mise/installs/npm-openai-codex/0.9.0/bin/codex", "#!/bin/sh\n", 0755);
  t.write("tools/tool", "#!/bin/sh\n", 0755);
  const testing::ScopedEnv home_var("HOME", home);
  const std::string path = home + "/.asdf/shims/:" + home + "/.local/share/mise/shims:" + tools;
  EXPECT_EQ(find_user_program("claude", path), home + "/.asdf/installs/nodejs/20.1.0/bin/claude");
  EXPECT_EQ(find_user_program("codex", path), home + "/.local/share/mise/installs/npm-openai-codex/0.9.0/bin/codex");
  EXPECT_EQ(find_user_program("tool", path), tools + "/tool");
  EXPECT_EQ(find_user_program("orphan", path), std::nullopt);
  // A shims folder off the path gives nothing here (the late lookup of agent programs takes it).
  EXPECT_EQ(find_user_program("claude", tools), std::nullopt);
  (void)rt::leave_out_run_folders(before);
}

}  // namespace
}  // namespace pellakin::core
