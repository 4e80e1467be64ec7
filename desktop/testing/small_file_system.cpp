#include "desktop/testing/small_file_system.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "base/fs/fd.hpp"

namespace pellakin::desktop::testing {
namespace {

// One write to a kernel file (no temporary name beside it).
bool write_proc(const char* path, const std::string& text) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A user namespace mapping this user to itself, with a mount namespace in it.
bool own_user_and_mount_namespace(std::string& why) {
  const auto uid = ::getuid();
  const auto gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    why = fmt::format("neither root nor a user namespace: {}", std::strerror(errno));
    return false;
  }
  const bool mapped = write_proc("/proc/self/setgroups", "deny") &&
                      write_proc("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) &&
                      write_proc("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid));
  if (!mapped) why = "the user namespace could not be mapped";
  return mapped;
}

constexpr unsigned kSmallFsInodes = 4096;

}  // namespace

SmallFileSystem::SmallFileSystem(const std::filesystem::path& at, std::uint64_t bytes) : at_(at) {
  std::error_code ec;
  std::filesystem::create_directories(at_, ec);
  // Root mounts where it is (the program's children start from a thread of their own, which a
  // namespace of the test's thread would not reach); another user needs a namespace of the whole
  // process, private so that nothing mounted in it reaches the one it came from.
  if (::geteuid() != 0) {
    if (!own_user_and_mount_namespace(unavailable_)) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      unavailable_ = fmt::format("mounts could not be made private: {}", std::strerror(errno));
      return;
    }
  }
  // Few inodes, so that fill() can use them up too: a full disk takes no new file, not even an
  // empty one (a tmpfs with room for inodes would).
  const auto options = fmt::format("size={},nr_inodes={},mode=0700", bytes, kSmallFsInodes);
  if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    unavailable_ = fmt::format("tmpfs could not be mounted: {}", std::strerror(errno));
    return;
  }
  mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallFileSystem::fill() {
  // Not write_file_*: they remove what they wrote when the disk runs out.
  const auto filler = at_ / ".filler";
  UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return;
  char block[4096] = {};
  for (std::size_t size = sizeof block; size > 0;) {
    if (::write(fd.get(), block, size) < 0) {
      if (errno == EINTR) continue;
      size /= 2;  // the last blocks, a smaller piece at a time
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(at_ / ".filler-inodes", ec);
  const auto folder = ec ? at_ : at_ / ".filler-inodes";
  for (unsigned n = 0; n < kSmallFsInodes; ++n)
    if (!UniqueFd(::open((folder / (".filler-" + std::to_string(n))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)))
      break;
}

void SmallFileSystem::make_room() {
  std::error_code ec;
  std::filesystem::remove(at_ / ".filler", ec);
  std::filesystem::remove_all(at_ / ".filler-inodes", ec);
  for (unsigned n = 0; n < kSmallFsInodes; ++n) std::filesystem::remove(at_ / (".filler-" + std::to_string(n)), ec);
}

}  // namespace pellakin::desktop::testing
