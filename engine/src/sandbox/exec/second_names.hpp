#pragma once
// Files the mounts cannot hold by their place: a file with another name (a hard link: a local
// clone's objects, a package store's files) is the same file wherever its other name lies, and
// the objects of a git folder a run may write are the user's history. The system-call filter
// hands the first process every open that may write a file that exists, every truncate, unlink
// and rename, and every mode change that sets no set-id bit (exec/confine.cpp); the first process finds the caller's file itself
// (caller_paths.hpp), decides on that file and carries the call out on it, handing an opened file
// to the caller through the listener. A regular file of more than one name gets a copy of its
// own under the name it was opened by at its first write (its other names keep what they hold);
// an object file of git (a loose object, a pack's files) is never written, truncated, removed or
// replaced, and no folder of them is moved. New files have one name and need no answer here. A
// caller in a mount namespace of its own making gets none of these calls carried out (EPERM):
// its mounts could show an object under another path.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace pellakin::sandbox_exec {

// What an answer returns once the call has been answered (the file handed over).
inline constexpr int kAnswered = -1;

// Whether `path` names an object file of a git folder, beside a HEAD: a loose object
// (".../objects/<2 hex>/<hex>"), a pack's files (".../objects/pack/pack-*.{pack,idx,rev,bitmap,
// mtimes,promisor}", its "multi-pack-index"), or what git reads beside them as their truth
// (".../objects/info/" "commit-graph", "commit-graphs/*", "alternates", "http-alternates", "packs").
bool is_git_object_file(std::string_view path);
// Whether `path` names a folder that holds a git folder's objects (its "objects", a fan-out
// folder or "pack" there).
bool holds_git_objects(std::string_view path);

// A mode change with neither set-id bit (chmod, fchmod, fchmodat, fchmodat2): a file's mode is
// the file's, whatever name changes it, so a git object file keeps its mode and a regular file
// of several names gets a copy of its own under the name first.
struct PlainMode {
  bool by_fd = false;  // fchmod: `fd` is the file itself
  int fd = AT_FDCWD;   // a folder the path starts from, or the file
  uint64_t path = 0;   // the path's address in the caller's memory
  mode_t mode = 0;
  unsigned flags = 0;  // fchmodat2's AT_ flags
};
// Carries it out: 0 or the errno to answer.
int answer_plain_mode(int listener, const seccomp_notif& req, const PlainMode& call);

// Whether the filter hands system call `nr` up to be answered here.
bool is_write_call(int nr);
// Carries the waiting call out: 0, the errno to answer, or kAnswered.
int answer_write_call(int listener, const seccomp_notif& req);

}  // namespace pellakin::sandbox_exec
