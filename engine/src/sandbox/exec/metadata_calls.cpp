#include "engine/src/sandbox/exec/metadata_calls.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <linux/limits.h>
#include <utime.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "engine/src/sandbox/exec/caller_paths.hpp"
#include "engine/src/sandbox/exec/second_names.hpp"

namespace pellakin::sandbox_exec {

namespace {

using Kind = MetadataChange::Kind;

constexpr int kChown[] = {SCMP_SYS(chown), SCMP_SYS(fchown), SCMP_SYS(lchown), SCMP_SYS(fchownat)};
constexpr int kTimes[] = {SCMP_SYS(utime), SCMP_SYS(utimes), SCMP_SYS(futimesat), SCMP_SYS(utimensat)};
constexpr int kSet[] = {SCMP_SYS(setxattr), SCMP_SYS(lsetxattr), SCMP_SYS(fsetxattr)};
constexpr int kRemove[] = {SCMP_SYS(removexattr), SCMP_SYS(lremovexattr), SCMP_SYS(fremovexattr)};

template <std::size_t N>
int index_in(const int (&calls)[N], int nr) {
  for (std::size_t i = 0; i < N; ++i)
    if (calls[i] == nr) return static_cast<int>(i);
  return -1;
}

// The path (or, for the f forms, the descriptor) a call's first arguments name: the at forms
// give the folder's descriptor before the path.
void name_target(MetadataChange& change, const __u64* a, bool by_fd, bool at_form) {
  if (by_fd) {
    change.by_fd = true;
    change.fd = static_cast<int>(a[0]);
  } else if (at_form) {
    change.fd = static_cast<int>(a[0]);
    change.path = a[1];
  } else {
    change.path = a[0];
  }
}

// The times a call gives, read from the caller: timespec pairs, timeval pairs or a utimbuf.
// None at all: both now. 0 or the errno.
int read_times(int listener, const seccomp_notif& req, const Caller& caller, int which, uint64_t address,
               MetadataChange& change) {
  if (address == 0) return 0;
  std::array<timespec, 2> times{};
  if (which == 3) {
    if (!read_caller_memory(listener, req, caller, address, times.data(), sizeof times)) return EFAULT;
  } else if (which == 0) {
    utimbuf b{};
    if (!read_caller_memory(listener, req, caller, address, &b, sizeof b)) return EFAULT;
    times = {timespec{b.actime, 0}, timespec{b.modtime, 0}};
  } else {
    timeval v[2]{};
    if (!read_caller_memory(listener, req, caller, address, v, sizeof v)) return EFAULT;
    for (int i = 0; i < 2; ++i) {
      if (v[i].tv_usec < 0 || v[i].tv_usec >= 1000000) return EINVAL;
      times[i] = {v[i].tv_sec, v[i].tv_usec * 1000};
    }
  }
  change.times = times;
  return 0;
}

int read_attribute(int listener, const seccomp_notif& req, const Caller& caller, uint64_t name, uint64_t value,
                   uint64_t size, MetadataChange& change) {
  if (!read_caller_path(listener, req, caller, name, change.name)) return EFAULT;
  if (change.name.empty() || change.name.size() > XATTR_NAME_MAX) return ERANGE;
  if (size > XATTR_SIZE_MAX) return E2BIG;
  change.value.resize(size);
  if (size > 0 && !read_caller_memory(listener, req, caller, value, change.value.data(), size)) return EFAULT;
  return 0;
}

}  // namespace

bool is_metadata_call(int nr) {
  return index_in(kChown, nr) >= 0 || index_in(kTimes, nr) >= 0 || index_in(kSet, nr) >= 0 ||
         index_in(kRemove, nr) >= 0 || nr == SCMP_SYS(ioctl);
}

int answer_metadata_call(int listener, const seccomp_notif& req) {
  if (req.data.arch != ::seccomp_arch_native()) return EPERM;
  auto caller = find_caller(listener, req);
  if (!caller) return EPERM;
  const __u64* a = req.data.args;
  const int nr = req.data.nr;
  MetadataChange change;
  if (int i = index_in(kChown, nr); i >= 0) {
    // chown, fchown, lchown, fchownat(dirfd, path, uid, gid, flags)
    change.kind = Kind::owner;
    name_target(change, a, i == 1, i == 3);
    const int ids = i == 3 ? 2 : 1;
    change.uid = static_cast<uid_t>(a[ids]);
    change.gid = static_cast<gid_t>(a[ids + 1]);
    change.flags = i == 2 ? AT_SYMLINK_NOFOLLOW : (i == 3 ? static_cast<unsigned>(a[4]) : 0);
  } else if (int t = index_in(kTimes, nr); t >= 0) {
    // utime, utimes (path, times); futimesat (dirfd, path, times); utimensat (dirfd, path,
    // times, flags): the at forms without a path change the descriptor's file.
    change.kind = Kind::times;
    const bool at_form = t >= 2;
    name_target(change, a, at_form && a[1] == 0, at_form);
    if (t == 3) change.flags = static_cast<unsigned>(a[3]);
    if (change.by_fd && change.fd == AT_FDCWD) return EFAULT;
    if (int e = read_times(listener, req, *caller, t, a[at_form ? 2 : 1], change)) return e;
  } else if (int s = index_in(kSet, nr); s >= 0) {
    // (path or fd, name, value, size, flags)
    change.kind = Kind::set_attribute;
    name_target(change, a, s == 2, false);
    if (s == 1) change.flags = AT_SYMLINK_NOFOLLOW;
    change.attribute_flags = static_cast<int>(a[4]);
    if (change.attribute_flags & ~(XATTR_CREATE | XATTR_REPLACE)) return EINVAL;
    if (int e = read_attribute(listener, req, *caller, a[1], a[2], a[3], change)) return e;
  } else if (int r = index_in(kRemove, nr); r >= 0) {
    change.kind = Kind::remove_attribute;
    name_target(change, a, r == 2, false);
    if (r == 1) change.flags = AT_SYMLINK_NOFOLLOW;
    if (int e = read_attribute(listener, req, *caller, a[1], 0, 0, change)) return e;
  } else if (nr == SCMP_SYS(ioctl)) {
    // ioctl(fd, request, argument): the flags (an int) or a struct fsxattr.
    change.kind = Kind::inode_flags;
    name_target(change, a, true, false);
    change.request = static_cast<unsigned>(a[1]);
    if (change.request == kSetInodeFlags) {
      change.value.resize(sizeof(int));
    } else if (change.request == kSetInodeXattr) {
      change.value.resize(kFsxattrSize);
    } else {
      return ENOTTY;
    }
    if (!read_caller_memory(listener, req, *caller, a[2], change.value.data(), change.value.size())) return EFAULT;
  } else {
    return ENOSYS;
  }
  if (change.flags & ~static_cast<unsigned>(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return EINVAL;
  return answer_metadata_change(listener, req, *caller, change);
}

}  // namespace pellakin::sandbox_exec
