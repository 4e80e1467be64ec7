#include "engine/src/sandbox/exec/own_copies.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace pellakin::sandbox_exec {

namespace {

constexpr std::size_t kCopyLimit = 64 << 20;

Result<std::string> read_regular(const std::string& path, bool& present) {
  present = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::string();
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kCopyLimit) break;
  }
  int e = errno;
  ::close(fd);
  if (n < 0) return failf("cannot read {}: {}", path, std::strerror(e));
  if (text.size() > kCopyLimit) return failf("cannot copy {}: larger than {} bytes", path, kCopyLimit);
  present = true;
  return text;
}

Status copy_over(const std::string& path, const std::string& text) {
  int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
  if (fs < 0) return failf("cannot make a copy of {}: {}", path, std::strerror(errno));
  bool made = ::fsconfig(fs, FSCONFIG_SET_STRING, "size", fmt::format("{}", text.size() + (1 << 20)).c_str(), 0) == 0 &&
              ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
  int mnt = made ? ::fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC) : -1;
  int e = errno;
  ::close(fs);
  if (mnt < 0) return failf("cannot make a copy of {}: {}", path, std::strerror(e));
  Status result;
  int f = ::openat(mnt, "copy", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  bool written = f >= 0 && ::write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  e = errno;
  if (f >= 0) ::close(f);
  int tree = written ? ::open_tree(mnt, "copy", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC) : -1;
  if (tree < 0 || ::move_mount(tree, "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    if (tree >= 0) e = errno;
    result = failf("cannot make a copy of {}: {}", path, std::strerror(e));
  }
  if (tree >= 0) ::close(tree);
  ::close(mnt);
  return result;
}

}  // namespace

Status give_own_copy(const std::string& path) {
  bool present = false;
  auto text = read_regular(path, present);
  if (!text) return std::unexpected(text.error());
  if (!present) return {};
  return copy_over(path, *text);
}

}  // namespace pellakin::sandbox_exec
