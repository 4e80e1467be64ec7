// The first process binds a run's path socket only beneath the folder it found for the name: a
// folder the run swaps for a link between that look and the kernel's own walk of the address
// takes the name nowhere else, and the socket keeps the address it was given; bound by its last
// name from that folder, no link or move since takes it elsewhere either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/sandbox/exec/landlock_rules.hpp"
#include "engine/src/sandbox/exec/socket_binds.hpp"
#include "engine/src/sandbox/exec/sockets.hpp"

namespace pellakin::sandbox_exec {
namespace {

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

TEST(SocketBinds, APathSocketIsMadeOnlyBeneathTheFolderFound) {
  if (landlock::abi() < 1) GTEST_SKIP() << "no Landlock here";
  testing::TempDir t;
  const std::filesystem::path top = t.path();
  std::filesystem::create_directories(top / "a");
  std::filesystem::create_directories(top / "held");
  UniqueFd found(::open((top / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd cwd(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(found && cwd);
  // After the look: the folder moved away, a link to a held place at its name.
  std::filesystem::rename(top / "a", top / "a-old");
  std::filesystem::create_directory_symlink("held", top / "a");

  UniqueFd swapped(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un through_link = address_of("a/x.sock");
  EXPECT_EQ(bind_beneath(swapped.get(), reinterpret_cast<const sockaddr*>(&through_link), sizeof through_link,
                         found.get(), cwd.get(), 022),
            EACCES);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(top / "held/x.sock")));

  UniqueFd own(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un moved = address_of("a-old/x.sock");
  ASSERT_EQ(bind_beneath(own.get(), reinterpret_cast<const sockaddr*>(&moved), sizeof moved, found.get(), cwd.get(), 077),
            0);
  struct stat st {};
  ASSERT_EQ(::lstat((top / "a-old/x.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the caller's umask";
  sockaddr_un named{};
  socklen_t size = sizeof named;
  ASSERT_EQ(::getsockname(own.get(), reinterpret_cast<sockaddr*>(&named), &size), 0);
  EXPECT_STREQ(named.sun_path, "a-old/x.sock");

  // By the last name from the folder found, which no link or move since takes elsewhere.
  UniqueFd last(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(bind_in(last.get(), found.get(), "y.sock", 022), 0);
  ASSERT_EQ(::lstat((top / "a-old/y.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(top / "held/y.sock")));
  size = sizeof named;
  ASSERT_EQ(::getsockname(last.get(), reinterpret_cast<sockaddr*>(&named), &size), 0);
  EXPECT_STREQ(named.sun_path, "y.sock");
  UniqueFd deeper(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(bind_in(deeper.get(), cwd.get(), "a/z.sock", 022), EINVAL) << "one name only";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(top / "held/z.sock")));
}

}  // namespace
}  // namespace pellakin::sandbox_exec

namespace pellakin::sandbox_exec {
namespace {

// The runtime folder's sockets a run's walls cover: those in it and its folders, and gpg-agent's
// in the folder gpg makes for each GNUPGHOME of its own (gnupg/d.<hash>), but the kept ssh agent;
// no deeper socket of another layout.
TEST(SocketBinds, TheRuntimeFoldersSocketsCoveredReachGpgAgentsOwnFolders) {
  testing::TempDir t;
  const std::string run = t.path().string();
  for (const char* folder : {"gnupg/d.kwzx6dfsgs1u9jb3fwrk3xoi", "bus.d/deeper", "ssh"})
    std::filesystem::create_directories(run + "/" + folder);
  std::vector<UniqueFd> held;
  for (const char* name : {"bus", "gnupg/S.gpg-agent", "gnupg/d.kwzx6dfsgs1u9jb3fwrk3xoi/S.gpg-agent",
                           "gnupg/d.kwzx6dfsgs1u9jb3fwrk3xoi/S.gpg-agent.ssh", "bus.d/deeper/S.other", "ssh/agent"}) {
    const std::string path = run + "/" + name;
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = address_of(path);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path << std::strerror(errno);
    held.push_back(std::move(s));
  }
  auto covered = runtime_sockets(run, run + "/ssh/agent");
  std::sort(covered.begin(), covered.end());
  EXPECT_EQ(covered, (std::vector<std::string>{run + "/bus", run + "/gnupg/S.gpg-agent",
                                               run + "/gnupg/d.kwzx6dfsgs1u9jb3fwrk3xoi/S.gpg-agent",
                                               run + "/gnupg/d.kwzx6dfsgs1u9jb3fwrk3xoi/S.gpg-agent.ssh"}));
}

}  // namespace
}  // namespace pellakin::sandbox_exec
