#pragma once
// The calls that change a file's owner, times, extended attributes or inode flags (chattr's
// ioctls), which the system-call
// filter hands the first process (exec/confine.cpp): read from the caller as it made them, then
// decided and carried out as second_names.hpp says of a file's metadata.
#include <linux/seccomp.h>
#include <sys/ioctl.h>

#include <cstddef>

namespace pellakin::sandbox_exec {

// Whether system call `nr` is one of them.
bool is_metadata_call(int nr);
// The ioctl requests that set a file's inode flags, handed up as such calls: FS_IOC_SETFLAGS (an
// int) and FS_IOC_FSSETXATTR (a 28-byte struct fsxattr), whose header clashes with <sys/mount.h>.
inline constexpr unsigned long kSetInodeFlags = _IOW('f', 2, long);
inline constexpr std::size_t kFsxattrSize = 28;
inline constexpr unsigned long kSetInodeXattr = _IOC(_IOC_WRITE, 'X', 32, kFsxattrSize);
inline constexpr unsigned long kInodeFlagRequests[] = {kSetInodeFlags, kSetInodeXattr};
// FS_IOC_SETVERSION and ext4's own EXT4_IOC_SETVERSION, each with its 32-bit form: an inode's
// generation, which needs only a descriptor and is the file's under every name (NFS's handles of
// it go stale). Refused: only `chattr -v` sets one.
inline constexpr unsigned long kSetInodeVersionRequests[] = {_IOW('v', 2, long), _IOW('v', 2, int), _IOW('f', 4, long),
                                                             _IOW('f', 4, int)};
// Carries the waiting call out: 0 or the errno to answer.
int answer_metadata_call(int listener, const seccomp_notif& req);

}  // namespace pellakin::sandbox_exec
