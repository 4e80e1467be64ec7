#include "engine/src/coding_git/hook_steps_refusals.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/bound_socket.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::coding_git {
namespace {

// A hook's words are looked at against the host: only a path the user could write there, or a
// socket that is there, is the walls' refusal; the path is the one the error is about.
TEST(WallsRefusal, NamesWhatTheHostAllowsAndTheWallsRefused) {
  testing::TempDir tmp;
  const std::string home = tmp.path().string();
  const std::string hook = tmp.write("hooks/post-commit", "#!/bin/sh\n", 0755).string();
  const std::string db = (tmp.path() / ".s.PGSQL.5432").string();
  const testing::BoundSocket bound(db);
  ASSERT_TRUE(bound.bound()) << db;
  // A database's socket in the system's /tmp, which no agent's folder can be.
  const std::string in_tmp = "/tmp/.s.PGSQL.pk-test-" + std::to_string(::getpid());
  const testing::BoundSocket bound_in_tmp(in_tmp);
  ASSERT_TRUE(bound_in_tmp.bound()) << in_tmp;
  const std::string write_tail = ": this agent's runs, whose walls the hooks run in, may not write there; add " + home +
                                 " to the agent's folders to let its hooks write there.";
  struct Row {
    std::string output;
    std::optional<std::string> said;
  };
  const Row rows[] = {
      {hook + ": 2: cannot create " + home + "/.journal: Read-only file system",
       "The post-commit hook could not write " + home + "/.journal" + write_tail},
      {"error: could not lock config file " + home + "/.gitconfig: Read-only file system\n",
       "The post-commit hook could not write " + home + "/.gitconfig" + write_tail},
      {"connection to server on socket \"" + db + "\" failed: No such file or directory",
       "The post-commit hook could not connect to the socket " + db +
           ": this agent's runs, whose walls the hooks run in, may not reach it; add " + home +
           " to the agent's folders to let its hooks reach it."},
      {"connection to server on socket \"" + in_tmp + "\" failed: No such file or directory",
       "The post-commit hook could not connect to the socket " + in_tmp +
           ": this agent's runs, whose walls the hooks run in, may not reach it; /tmp is a system folder, which cannot "
           "be one of the agent's folders, so add the socket itself to them to let its hooks reach it."},
      // Not the walls: no socket there on the host, a folder that is not there, no refusal said.
      {"connection to server on socket \"" + home + "/.s.PGSQL.1\" failed: No such file or directory", std::nullopt},
      {"cannot create " + home + "/gone/log: Read-only file system", std::nullopt},
      {"wrote " + home + "/.journal", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(walls_refusal("post-commit", row.output), row.said) << row.output;
}

}  // namespace
}  // namespace pellakin::coding_git
