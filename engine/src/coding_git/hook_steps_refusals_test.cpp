#include "engine/src/coding_git/hook_steps_refusals.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/testing/temp_dir.hpp"

namespace pellakin::coding_git {
namespace {

// A unix socket bound at `path` (nobody listens: only its being there counts).
int bound_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  return fd;
}

// A hook's words are looked at against the host: only a path the user could write there, or a
// socket that is there, is the walls' refusal; the path is the one the error is about.
TEST(WallsRefusal, NamesWhatTheHostAllowsAndTheWallsRefused) {
  testing::TempDir tmp;
  const std::string home = tmp.path().string();
  const std::string hook = tmp.write("hooks/post-commit", "#!/bin/sh\n", 0755).string();
  const std::string db = (tmp.path() / ".s.PGSQL.5432").string();
  const int fd = bound_socket(db);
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
      // Not the walls: no socket there on the host, a folder that is not there, no refusal said.
      {"connection to server on socket \"" + home + "/.s.PGSQL.1\" failed: No such file or directory", std::nullopt},
      {"cannot create " + home + "/gone/log: Read-only file system", std::nullopt},
      {"wrote " + home + "/.journal", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(walls_refusal("post-commit", row.output), row.said) << row.output;
  ::close(fd);
}

}  // namespace
}  // namespace pellakin::coding_git
