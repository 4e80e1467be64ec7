#pragma once
// Files the mounts cannot hold by their place: a file with another name (a hard link: a local
// clone's objects, a package store's files) is the same file wherever its other name lies, and
// the objects of a git folder a run may write are the user's history. The system-call filter
// hands the first process every open that may write a file that exists, every truncate, unlink, rmdir
// and rename, every mode change that sets no set-id bit and every change of a file's owner, times
// or extended attributes (exec/confine.cpp); the first process finds the caller's file itself
// (caller_paths.hpp), decides on that file and carries the call out on it, handing an opened file
// to the caller through the listener. A regular file of more than one name gets a copy of its
// own under the name it was opened by at its first write (its other names keep what they hold);
// an object file of git (a loose object, a pack's files) is never written, truncated, removed or
// replaced, and no folder of them is moved, but for one the run made itself (new to the history). A name the walls hold is refused to all of these
// calls by the name itself (held_names.hpp). Where a hidden file's cover can go with its file,
// every open that names a file and every link are handed up as well, and a hidden file is refused
// by the file itself (hidden_files.hpp); every other open is answered as the kernel would. A new
// name (an open that may make a file, O_EXCL's too, a link, a symbolic link, a FIFO or device
// node, a folder, a socket's by bind: socket_binds.hpp) is made as the caller would make it, but on a held name: where the host removed
// a held file or folder its mount went with it, and only the name still holds it. No symbolic
// link, FIFO or device is made in the user's git folder (git would read one at a ref's name and
// wait on it). A
// caller in a mount namespace of its own making gets none of these calls carried out (EPERM):
// its mounts could show an object under another path. A user namespace's map is opened from the
// caller's own user namespace, as the kernel decides a map's write by its opener's.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::sandbox_exec {

struct Caller;

// What an answer returns once the call has been answered (the file handed over).
inline constexpr int kAnswered = -1;
// What an answer returns for a call the kernel then carries out as the caller made it.
inline constexpr int kLetThrough = -2;

// Whether `path` names an object file of a git folder, beside a HEAD: a loose object
// (".../objects/<2 hex>/<hex>"), a pack's files (".../objects/pack/pack-*.{pack,idx,rev,bitmap,
// mtimes,promisor}", its "multi-pack-index"), or what git reads beside them as their truth
// (".../objects/info/" "commit-graph", "commit-graphs/*", "alternates", "http-alternates", "packs"),
// or a git-lfs object (".../lfs/objects/<2 hex>/<2 hex>/<64 hex>"), which a checkout takes by its
// name, checking only its size.
bool is_git_object_file(std::string_view path);
// Whether `path` names a folder that holds a git folder's objects (its "objects", a fan-out
// folder or "pack" there; its "lfs", "lfs/objects" and their fan-out folders).
bool holds_git_objects(std::string_view path);

// A change of what every name of a file shows besides its data: its mode (chmod, fchmod,
// fchmodat and fchmodat2 with neither set-id bit), owner (chown, fchown, lchown, fchownat: one
// that changes nothing still clears a program's set-id bits and capabilities), times (utime,
// utimes, futimesat, utimensat) and extended attributes (setxattr, removexattr and their l and f
// forms: an ACL is a mode too) and inode flags (the ioctls FS_IOC_SETFLAGS and FS_IOC_FSSETXATTR,
// chattr's: no-dump keeps a file from the user's backups). A git object file keeps them all, but for its times made now
// where it has no other name (git freshens an object so); a regular file of several names gets a
// copy of its own under the name first (made once the caller may make the change at all), and
// a change of one by a descriptor alone, which names no place for a copy, is refused. In a git
// folder whose HEAD the run may not write (the user's other checkout's, which a worktree shares),
// a folder keeps its owner's rights and its attributes: the user's git there needs them.
struct MetadataChange {
  enum class Kind { mode, owner, times, set_attribute, remove_attribute, inode_flags };
  Kind kind = Kind::mode;
  bool by_fd = false;  // the f forms: `fd` is the file itself
  int fd = AT_FDCWD;   // a folder the path starts from, or the file
  uint64_t path = 0;   // the path's address in the caller's memory
  unsigned flags = 0;  // AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH
  mode_t mode = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::optional<std::array<timespec, 2>> times;  // none: both now
  std::string name, value;                       // the attribute's
  int attribute_flags = 0;                       // XATTR_CREATE, XATTR_REPLACE
  unsigned long request = 0;                     // the inode flags' ioctl, with `value` its argument
};
// Carries it out for `caller`: 0 or the errno to answer.
int answer_metadata_change(int listener, const seccomp_notif& req, const Caller& caller, const MetadataChange& change);

// Whether a mode change of the folder `folder` (its status `st`) to `mode` would take a right of
// its owner's from a folder of a git folder whose HEAD the run may not write.
bool takes_rights_from_users_git(int folder, const struct stat& st, mode_t mode);

// Whether the filter hands system call `nr` up to be answered here.
bool is_write_call(int nr);
// Carries the waiting call out: 0, the errno to answer, or kAnswered.
int answer_write_call(int listener, const seccomp_notif& req);

}  // namespace pellakin::sandbox_exec
