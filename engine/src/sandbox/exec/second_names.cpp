#include "engine/src/sandbox/exec/second_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/sandbox/exec/caller_paths.hpp"
#include "engine/src/sandbox/exec/held_git_past.hpp"
#include "engine/src/sandbox/exec/held_names.hpp"
#include "engine/src/sandbox/exec/hidden_files.hpp"
#include "engine/src/sandbox/exec/lone_packs.hpp"
#include "engine/src/sandbox/exec/object_names.hpp"
#include "engine/src/sandbox/exec/own_namespaces.hpp"
#include "engine/src/sandbox/exec/refused_writes.hpp"
#include "engine/src/sandbox/exec/settings_stand_ins.hpp"
#include "engine/src/sandbox/exec/bound_ports.hpp"
#include "engine/src/sandbox/exec/socket_binds.hpp"

namespace pellakin::sandbox_exec {

namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// The files this run made among a git folder's objects (git's temporary ones too, which become
// objects by a link or a rename), by device and inode, each with the name it has now (moved on
// at the run's link or rename of it); one supervisor answers every call, in turn. Such an object
// is the run's own, new to git's history, so git may give it a source's times (a clone's copy)
// and take it away again (a pack that holds it now, a failed clone's remains). The name keeps a
// freed inode's number, given again to a file the user's git makes meanwhile, from passing for
// the run's.
std::map<std::pair<dev_t, ino_t>, std::string>& made_by_run() {
  static std::map<std::pair<dev_t, ino_t>, std::string> made;
  return made;
}
// A file the run made that has no other name, found at `path`.
bool run_made_alone(const struct stat& st, const std::string& path) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  const auto found = made_by_run().find({st.st_dev, st.st_ino});
  return found != made_by_run().end() && found->second == path;
}
// The run's own file `st` has the name `path` now.
void run_made_renamed(const struct stat& st, const std::string& path) {
  if (auto found = made_by_run().find({st.st_dev, st.st_ino}); found != made_by_run().end()) found->second = path;
}

bool is_hex(std::string_view s) { return !s.empty() && s.find_first_not_of(kHex) == std::string_view::npos; }
bool is_fan_out(std::string_view name) { return name.size() == 2 && is_hex(name); }
// git-lfs names an object by its SHA-256.
bool is_lfs_object_name(std::string_view name) { return name.size() == 64 && is_hex(name); }

std::string_view last_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
std::string_view folder_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Whether the git folder `git` is the user's own: one whose HEAD the run may not write (the
// user's checkout's, shared with a worktree the run works in). Without a HEAD it counts as the user's.
bool users_git_folder(int git) { return ::faccessat(git, "HEAD", W_OK, AT_EACCESS) != 0; }

// Whether `folder` lies in a git folder (at any depth, itself too) whose HEAD the run may not
// write. Every git folder above counts, not only the nearest: a run that may write the user's
// objects could make a HEAD and an objects folder of its own in them.
bool in_users_git_folder(int folder) {
  UniqueFd cur(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; cur && depth < 256; ++depth) {
    struct stat head {}, objects {};
    if (::fstatat(cur.get(), "HEAD", &head, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstatat(cur.get(), "objects", &objects, 0) == 0 && S_ISDIR(objects.st_mode) && users_git_folder(cur.get()))
      return true;
    UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat here {}, above {};
    if (!up || ::fstat(cur.get(), &here) != 0 || ::fstat(up.get(), &above) != 0 ||
        (here.st_dev == above.st_dev && here.st_ino == above.st_ino))
      return false;
    cur = std::move(up);
  }
  return false;
}

// Whether the object file at `path`, in `folder`, is of the user's git folder: the one
// is_git_object_file found it in, two folders above (three from "info/commit-graphs", four from
// a git-lfs object), whatever names lie between.
bool object_of_users_git(std::string_view path, int folder) {
  const bool graphs = last_name(folder_of(path)) == "commit-graphs";
  UniqueFd cur(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (int up = graphs ? 3 : is_lfs_object_name(last_name(path)) ? 4 : 2; cur && up > 0; --up)
    cur.reset(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return !cur || users_git_folder(cur.get());
}

// Whether the run may remove the object file `st` found at `path` in `folder`, or give it times of
// its choosing: only one it made, under the name it gave it, in a git folder of its own. In the
// user's (shared with a worktree the run works in) the user's git may have come to rely on it
// meanwhile, as git writes no object that is there already.
bool run_may_undo_object(const struct stat& st, const std::string& path, int folder) {
  return run_made_alone(st, path) && !object_of_users_git(path, folder);
}

bool is_git_folder(std::string_view path) {
  struct stat head {}, objects {};
  const std::string g(path);
  return ::lstat((g + "/HEAD").c_str(), &head) == 0 && ::stat((g + "/objects").c_str(), &objects) == 0 &&
         S_ISDIR(objects.st_mode);
}

// git-lfs's objects folder of a git folder: "<git folder>/lfs/objects".
bool is_lfs_store(std::string_view path) {
  const std::string_view lfs = folder_of(path);
  return last_name(path) == "objects" && last_name(lfs) == "lfs" && is_git_folder(folder_of(lfs));
}

// A pack's own files; its ".keep" is a lock git takes and removes again at every fetch.
bool is_pack_file(std::string_view name) {
  if (!name.starts_with("pack-")) return false;
  for (std::string_view ext : {".pack", ".idx", ".rev", ".bitmap", ".mtimes", ".promisor"})
    if (name.ends_with(ext)) return true;
  return false;
}

// What git keeps beside its objects and reads as their truth: the commit graph (parents and
// generations git takes without reading the commits), the packs' multi-index, where else to
// read objects, the list of packs.
bool is_objects_info_file(std::string_view name) {
  return name == "commit-graph" || name == "alternates" || name == "http-alternates" || name == "packs";
}
bool is_commit_graph_file(std::string_view name) {
  return name == "commit-graph-chain" || (name.starts_with("graph-") && name.ends_with(".graph"));
}

// Could name an object file: checked before asking where the folder lies.
bool looks_like_object(std::string_view name) {
  return ((name.size() == 38 || name.size() == 62) && is_hex(name)) || is_lfs_object_name(name) || is_pack_file(name) ||
         name == "multi-pack-index" || is_objects_info_file(name) || is_commit_graph_file(name);
}

std::string path_in(const PathEnd& end) {
  std::string folder = path_of(end.folder.get());
  if (folder.empty()) return {};
  return folder == "/" ? "/" + end.name : folder + "/" + end.name;
}

// The run's own file `before` was renamed to `end`: its name moves on when `end` holds it now,
// else it is forgotten (what was renamed was another file).
void follow_rename(const struct stat& before, const PathEnd& end) {
  struct stat now {};
  if (::fstatat(end.folder.get(), end.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == before.st_dev &&
      now.st_ino == before.st_ino)
    run_made_renamed(before, path_in(end));
  else
    made_by_run().erase({before.st_dev, before.st_ino});
}

// A name the walls hold (held_names.hpp), whatever mount its file lies on now; a file found is
// told by where it lies (a link of /proc leads to it by another path).
bool held_by_name(const PathEnd& end) { return walls_hold_names() && held_by_walls(path_in(end)); }
bool held_file(int object) { return walls_hold_names() && held_by_walls(path_of(object)); }
bool held_below(const PathEnd& end) { return walls_hold_names() && held_below_by_walls(path_in(end)); }

bool names_object(const PathEnd& end) { return looks_like_object(end.name) && is_git_object_file(path_in(end)); }
bool names_object_or_its_folder(const PathEnd& end) {
  return names_object(end) ||
         ((end.name == "objects" || end.name == "pack" || end.name == "lfs" || is_fan_out(end.name)) &&
          holds_git_objects(path_in(end)));
}

// A git folder's HEAD, which marks its objects as the history to guard: it is never removed or
// moved away (its objects would be unguarded until it came back); git itself only ever puts a new
// one over it.
bool names_git_head(const PathEnd& end) {
  if (end.name != "HEAD") return false;
  const std::string folder = path_of(end.folder.get());
  return !folder.empty() && is_git_folder(folder);
}

// Whether the file opened at `end` is an object of git: asked where it lies only where its name
// could be one's, or where a link of /proc led to it.
bool names_object_file(const PathEnd& end, int object) {
  return (looks_like_object(end.name) || on_proc(end.folder.get())) && is_git_object_file(path_of(object));
}

bool same_mounts(const Caller& caller) {
  static const struct stat own = [] {
    struct stat st {};
    (void)::stat("/proc/self/ns/mnt", &st);
    return st;
  }();
  struct stat theirs {};
  CallerReach reach;
  return ::fstatat(caller.proc.get(), "ns/mnt", &theirs, 0) == 0 && theirs.st_dev == own.st_dev &&
         theirs.st_ino == own.st_ino;
}

int reopen(int object, int flags) {
  const int own = (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(("/proc/self/fd/" + std::to_string(object)).c_str(), own);
  return fd >= 0 ? fd : -errno;
}

// Hands `fd` to the caller as its call's result, atomically.
int hand_over(int listener, const seccomp_notif& req, int fd, int flags) {
  seccomp_notif_addfd add{};
  add.id = req.id;
  add.flags = SECCOMP_ADDFD_FLAG_SEND;
  add.srcfd = static_cast<__u32>(fd);
  add.newfd_flags = (flags & O_CLOEXEC) ? O_CLOEXEC : 0;
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add) >= 0) return kAnswered;
  // ENOENT: the call is no longer waiting, nothing to answer.
  return errno == ENOENT ? kAnswered : errno;
}

int hand_over_or_error(int listener, const seccomp_notif& req, int fd, int flags) {
  if (fd < 0) return -fd;
  UniqueFd held(fd);
  return hand_over(listener, req, fd, flags);
}

bool copy_all(int from, int to) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) return false;
      done += w;
    }
  }
}

// What the file `object` shows besides its data and mode, given to the copy `copy`: its group
// where the caller may give it, its extended attributes (an ACL among them) where the caller may
// set them, and its times unless `keep_times` is false. What the caller may not give stays as a
// new file of its own is.
void give_metadata(int object, int copy, const struct stat& st, bool keep_times) {
  (void)::fchown(copy, static_cast<uid_t>(-1), st.st_gid);
  const std::string from = "/proc/self/fd/" + std::to_string(object);
  char names[1 << 16];
  const ssize_t n = ::listxattr(from.c_str(), names, sizeof names);
  std::string value(1 << 16, '\0');
  for (ssize_t at = 0; at < n;) {
    const char* name = names + at;
    at += static_cast<ssize_t>(std::strlen(name)) + 1;
    const ssize_t size = ::getxattr(from.c_str(), name, value.data(), value.size());
    if (size >= 0) (void)::fsetxattr(copy, name, value.data(), static_cast<std::size_t>(size), 0);
  }
  if (keep_times) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(copy, times);
  }
}

// A loose or git-lfs object's name of the user's git folder, which its readers take on trust
// (object_names.hpp): the object's id and store.
struct UsersObjectName {
  std::string id;
  ObjectStore store = ObjectStore::loose;
};
std::optional<UsersObjectName> users_object_named(const PathEnd& end) {
  // A pack's files and what lies beside them are not named by one object.
  if (!names_object(end) || (end.name.size() != 38 && end.name.size() != 62 && end.name.size() != 64)) return std::nullopt;
  const std::string path = path_in(end);
  if (!object_of_users_git(path, end.folder.get())) return std::nullopt;
  // git-lfs's are named whole (64 digits); a loose object's first two digits are its folder.
  if (end.name.size() == 64) return UsersObjectName{end.name, ObjectStore::lfs};
  return UsersObjectName{std::string(last_name(folder_of(path))) + end.name, ObjectStore::loose};
}

// What a pack's or the objects' file of the user's git folder is to the checks: a pack or its
// index, checked as a pair once both are there; a cache git takes at its word and does without
// (a pack's reverse index, bitmap and times, the index of packs, the commit graph: a commit's tree
// and parents, taken without reading the commit; the dumb transport's list of packs), which no
// check here reads whole, so a run's git writing one (a repack, `git gc`, `git commit-graph
// write`) is answered as done while the user's store keeps what it had (a missing one is only
// slower to git); or where else to read objects, which is not git's own work: refused. A partial
// clone's ".promisor" (made in place at a fetch) names no object.
enum class UsersPackFile { none, pack, index, dropped, refused };
UsersPackFile users_pack_file(const PathEnd& end) {
  const std::string_view name = end.name;
  if (!names_object(end) || name.ends_with(".promisor") || is_hex(name)) return UsersPackFile::none;
  if (!object_of_users_git(path_in(end), end.folder.get())) return UsersPackFile::none;
  if (name.starts_with("pack-") && (name.ends_with(".pack") || name.ends_with(".idx"))) {
    // git names a pack by its hash, and reads an index by that hash's size.
    const std::size_t digits = name.size() - std::string_view(name.ends_with(".idx") ? "pack-.idx" : "pack-.pack").size();
    if ((digits != 40 && digits != 64) || !is_hex(name.substr(5, digits))) return UsersPackFile::refused;
    return name.ends_with(".idx") ? UsersPackFile::index : UsersPackFile::pack;
  }
  return name == "alternates" || name == "http-alternates" ? UsersPackFile::refused : UsersPackFile::dropped;
}

// A folder of objects of the user's git folder, or its name where none is yet (a fan-out folder,
// "lfs", "lfs/objects", "objects/info" and its "commit-graphs"): what is moved or linked in there
// would hold objects no check saw.
bool names_users_object_folder(const PathEnd& end) {
  const bool objects_folder = (end.name == "objects" || end.name == "pack" || end.name == "lfs" || is_fan_out(end.name)) &&
                              holds_git_objects(path_in(end));
  const std::string above = path_of(end.folder.get());
  const bool info = (end.name == "info" && last_name(above) == "objects" && is_git_folder(folder_of(above))) ||
                    (end.name == "commit-graphs" && last_name(above) == "info" && last_name(folder_of(above)) == "objects" &&
                     is_git_folder(folder_of(folder_of(above))));
  return (objects_folder || info) && in_users_git_folder(end.folder.get());
}

// Gives the checked copy `copy` of `source` (whose status is `st`) its mode, owner and times, and
// the name `to`: 0, or the errno.
int name_checked_copy(int source, int copy, const struct stat& st, const PathEnd& to) {
  if (::fchmod(copy, st.st_mode & 0777) != 0) return errno;
  give_metadata(source, copy, st, true);
  if (::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(copy)).c_str(), to.folder.get(), to.name.c_str(),
               AT_SYMLINK_FOLLOW) != 0)
    return errno;
  return 0;
}

// Whether the regular file `source` may take the name `to` of an object of the user's git folder:
// 0 where it is that object and nothing open can write it any more (the call goes on as asked),
// EPERM where it is not. Where an open file may still write it, a checked copy of it takes the
// name instead (kAnswered), so that the run keeps no way to change the object; a name taken stays
// taken. Else the errno.
int check_object_name(int source, const PathEnd& to, const UsersObjectName& object) {
  struct stat st {}, there {};
  if (::fstatat(to.folder.get(), to.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::fstat(source, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EPERM;
  switch (check_object(source, object.id, object.store)) {
    case ObjectCheck::object:
      return 0;
    case ObjectCheck::not_object:
      return EPERM;
    case ObjectCheck::written:
      break;
  }
  const int copy = checked_object_copy(source, to.folder.get(), object.id, object.store);
  if (copy < 0) return -copy;
  UniqueFd held(copy);
  if (const int e = name_checked_copy(source, copy, st, to)) return e;
  if (struct stat made {}; ::fstat(copy, &made) == 0) made_by_run().insert_or_assign({made.st_dev, made.st_ino}, path_in(to));
  return kAnswered;
}

// Whether the regular file `source` may take the name `to` of a pack's file of the user's git
// folder: named by the pack's checksum (named_by_pack_checksum), a pack alone where it holds that
// checksum (holds_pack_checksum) or an index once its pack is there, where the index is git's own
// of the pack (check_pack_index), each of them only
// once nothing open may write it any more (else a copy of it, checked, takes the name:
// kAnswered); 0 where the call goes on as asked, EPERM where not.
int check_pack_name(int source, const PathEnd& to, UsersPackFile kind) {
  if (kind == UsersPackFile::refused || kind == UsersPackFile::dropped) return EPERM;
  struct stat st {}, there {};
  if (::fstatat(to.folder.get(), to.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::fstat(source, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EPERM;
  UniqueFd copy;
  if (still_written(source)) {
    const int made = unnamed_copy(source, to.folder.get());
    if (made < 0) return -made;
    copy.reset(made);
  }
  const int file = copy ? copy.get() : source;
  const bool index = kind == UsersPackFile::index;
  const std::string stem = to.name.substr(0, to.name.rfind('.'));
  if (!named_by_pack_checksum(file, std::string_view(stem).substr(5), index)) return EPERM;
  const std::string partner_name = stem + (index ? ".pack" : ".idx");
  UniqueFd partner(::openat(to.folder.get(), partner_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // git names a pack before its index; an index alone is checked against no pack, and would be
  // what the user's git keeps when it makes that pack.
  if (!partner && index) return EPERM;
  if (partner) {
    UniqueFd named(reopen(file, O_RDONLY | O_NONBLOCK));
    struct stat other {};
    if (!named || ::fstat(partner.get(), &other) != 0 || !S_ISREG(other.st_mode)) return EPERM;
    const std::size_t digits = stem.size() - 5;
    const int folder = to.folder.get();
    const PackCheck checked = index ? check_pack_index(partner.get(), named.get(), digits, folder)
                                    : check_pack_index(named.get(), partner.get(), digits, folder);
    // The user learns why git's fetch or repack there failed: no honest pack takes so long. Told
    // by the pack, whichever of the two came second.
    if (const std::string told = path_in(to); checked == PackCheck::too_long && !told.empty())
      note_kept(Refused::pack_unchecked, told.substr(0, told.size() - to.name.size()) + stem + ".pack");
    if (checked != PackCheck::matches) return EPERM;
  } else if (errno != ENOENT || !holds_pack_checksum(file, std::string_view(stem).substr(5))) {
    return EPERM;
  }
  if (!copy) return 0;
  if (const int e = name_checked_copy(source, copy.get(), st, to)) return e;
  return kAnswered;
}

// A pack's file given the name `to` for the run: a pack waits for its index (lone_packs.hpp).
void pack_file_named(const PathEnd& to, UsersPackFile kind) {
  if (kind == UsersPackFile::pack) note_pack_named(to.folder.get(), to.name);
  if (kind == UsersPackFile::index) note_index_named(to.folder.get(), to.name);
}

// The file of several names at `end`, given a copy of its own there (what it holds and shows kept
// unless the open truncates): its other names keep the file. The copy opened as `flags` ask, or
// -errno.
int own_copy(const seccomp_notif& req, const PathEnd& end, int object, const struct stat& st, int flags) {
  static unsigned made_count = 0;
  const std::string temp = ".pk-own-copy-" + std::to_string(req.pid) + "-" + std::to_string(++made_count);
  const int folder = end.folder.get();
  UniqueFd copy(::openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) {
    const int e = errno;
    // A folder its owner may not write (0555) takes no copy, though the write outside would land.
    if (e == EACCES) note_kept(Refused::copy_unplaced, path_in(end));
    return -e;
  }
  auto failed = [&](int e) {
    ::unlinkat(folder, temp.c_str(), 0);
    return -e;
  };
  if (!(flags & O_TRUNC)) {
    int from = reopen(object, O_RDONLY);
    if (from < 0) return failed(-from);
    UniqueFd held(from);
    if (!copy_all(from, copy.get())) return failed(errno);
  }
  if (::fchmod(copy.get(), st.st_mode & 01777) != 0) return failed(errno);
  give_metadata(object, copy.get(), st, !(flags & O_TRUNC));
  if (::renameat(folder, temp.c_str(), folder, end.name.c_str()) != 0) return failed(errno);
  return reopen(copy.get(), flags);
}

// The same for a write: only what the caller may write gets a copy to write.
int own_writable_copy(const seccomp_notif& req, const PathEnd& end, int object, const struct stat& st, int flags) {
  if (int probe = reopen(object, O_WRONLY); probe < 0) return probe;
  else ::close(probe);
  const int copy = own_copy(req, end, object, st, flags);
  if (copy >= 0) note_kept(Refused::copied, path_in(end));
  return copy;
}

// The caller's controlling terminal, which "/dev/tty" names for it: the descriptor of it it
// holds, or -ENXIO.
int callers_terminal(const Caller& caller) {
  UniqueFd stat_file(::openat(caller.proc.get(), "stat", O_RDONLY | O_CLOEXEC));
  char buf[1024];
  ssize_t n = stat_file ? ::read(stat_file.get(), buf, sizeof buf - 1) : -1;
  if (n <= 0) return -ENXIO;
  buf[n] = '\0';
  const char* after = std::strrchr(buf, ')');
  int ppid = 0, pgrp = 0, session = 0;
  unsigned tty = 0;
  char state = 0;
  if (!after || std::sscanf(after + 1, " %c %d %d %d %u", &state, &ppid, &pgrp, &session, &tty) != 5 || tty == 0)
    return -ENXIO;
  const dev_t wanted = ::makedev((tty >> 8) & 0xfff, (tty & 0xff) | ((tty >> 12) & 0xfff00));
  CallerReach reach;
  UniqueFd fds(::openat(caller.proc.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = fds ? ::fdopendir(::fcntl(fds.get(), F_DUPFD_CLOEXEC, 0)) : nullptr;
  if (!d) return -ENXIO;
  int found = -ENXIO;
  while (auto* e = ::readdir(d)) {
    struct stat st {};
    if (e->d_name[0] == '.' || ::fstatat(fds.get(), e->d_name, &st, 0) != 0) continue;
    if (S_ISCHR(st.st_mode) && st.st_rdev == wanted) {
      found = ::openat(fds.get(), e->d_name, O_PATH | O_CLOEXEC);
      if (found < 0) found = -ENXIO;
      break;
    }
  }
  ::closedir(d);
  return found;
}

void answer_error(int listener, const seccomp_notif& req, int error) {
  seccomp_notif_resp resp{};
  resp.id = req.id;
  resp.error = -error;
  (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

// In a process of its own, which keeps nothing of this process's but the listener, `object` and
// `extra` (-1 for none) and no reach into callers: `prepare()` (0 or an errno), then `object`
// opened again as `flags` ask and handed to the caller of `req` (or the error answered), so that
// no other call waits on it. kAnswered, or the errno of a process not made.
template <class Prepare>
int answer_from_own_process(int listener, const seccomp_notif& req, int object, int flags, int extra, Prepare prepare) {
  pid_t own = ::fork();
  if (own < 0) return errno;
  if (own == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    give_up_caller_reach();
    int kept[] = {listener, object, extra < 0 ? listener : extra};
    std::sort(std::begin(kept), std::end(kept));
    unsigned from = 0;
    for (int fd : kept) {
      if (static_cast<unsigned>(fd) > from) (void)::close_range(from, static_cast<unsigned>(fd) - 1, 0);
      from = static_cast<unsigned>(fd) + 1;
    }
    (void)::close_range(from, ~0u, 0);
    const int e = prepare();
    const int opened = e ? -e : reopen(object, flags);
    if (opened < 0) {
      answer_error(listener, req, -opened);
    } else if (int r = hand_over(listener, req, opened, flags); r != kAnswered) {
      answer_error(listener, req, r);
    }
    ::_exit(0);
  }
  return kAnswered;
}

// A FIFO no one reads yet: an open for writing waits for a reader, in a process of its own, so
// that no other call waits on it; so does every open for reading that waits, for a writer (a
// reading open that does not wait would find no writer and read an end at once). The waiter keeps
// nothing of this process's (no journal, no other caller's file) and no capability: a run
// reaches nothing of it.
int open_waiting_fifo(int listener, const seccomp_notif& req, int object, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_NONBLOCK)) {
    int fd = reopen(object, flags | O_NONBLOCK);
    if (fd >= 0) {
      if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return hand_over_or_error(listener, req, fd, flags);
    }
    if (fd != -ENXIO || (flags & O_NONBLOCK)) return -fd;
  }
  return answer_from_own_process(listener, req, object, flags, -1, [] { return 0; });
}

// `make` (a call that makes a name) under the caller's umask, as the caller's own call would have
// been made: its result, and the errno it left.
template <class Make>
std::pair<int, int> made_as_the_caller(const Caller& caller, Make make) {
  const mode_t before = ::umask(caller_umask(caller));
  const int r = make();
  const int e = errno;
  ::umask(before);
  return {r, e};
}

// Whether an open may change what it opens: writing, or truncating it.
bool open_writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC); }

// A user namespace's map (or its setgroups) of /proc, opened to write.
bool opens_namespace_map(const PathEnd& end, int flags) {
  return open_writes(flags) && (end.name == "uid_map" || end.name == "gid_map" || end.name == "setgroups") &&
         end.folder && on_proc(end.folder.get());
}

// The kernel lets a map be written only by what was opened in the namespace itself or its
// parent, and takes the opener's for it: opened here, a namespace the run made inside one of its
// own (a browser's sandbox maps its inner one itself) could never be mapped. So the map is opened
// from the caller's own user namespace, by a process of its own (as the FIFO's waiter is) that
// joins it, opens the file and hands it over: the kernel decides as without the walls. Root's runs
// hold no capability in the walls, so the kernel refuses them every map: told after the turn.
int open_namespace_map(int listener, const seccomp_notif& req, const Caller& caller, int object, int flags) {
  if (::geteuid() == 0) note_callers_own_sandbox(caller);
  UniqueFd theirs;
  {
    CallerReach reach;
    theirs = UniqueFd(::openat(caller.proc.get(), "ns/user", O_RDONLY | O_CLOEXEC));
  }
  struct stat ns {}, own {};
  if (!theirs || ::fstat(theirs.get(), &ns) != 0 || ::stat("/proc/self/ns/user", &own) != 0) return EPERM;
  if (ns.st_dev == own.st_dev && ns.st_ino == own.st_ino) return hand_over_or_error(listener, req, reopen(object, flags), flags);
  const int ns_fd = theirs.get();
  return answer_from_own_process(listener, req, object, flags, ns_fd,
                                 [ns_fd] { return ::setns(ns_fd, CLONE_NEWUSER) == 0 ? 0 : errno; });
}

// The open of what exists at `end`, decided on the file found.
int open_existing(int listener, const seccomp_notif& req, const Caller& caller, const PathEnd& end, int object,
                  int flags) {
  struct stat st {};
  if (::fstat(object, &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  // As the kernel answers a create that finds a folder.
  if (S_ISDIR(st.st_mode) && (flags & O_CREAT)) return EISDIR;
  if (S_ISREG(st.st_mode) && open_writes(flags)) {
    if (names_object_file(end, object)) return EACCES;
    if (st.st_nlink > 1) {
      // Reached through a link of /proc there is no name to give a copy.
      if (on_proc(end.folder.get())) return EACCES;
      return hand_over_or_error(listener, req, own_writable_copy(req, end, object, st, flags), flags);
    }
    return hand_over_or_error(listener, req, reopen(object, flags), flags);
  }
  if (S_ISFIFO(st.st_mode)) return open_waiting_fifo(listener, req, object, flags);
  if (S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(5, 0)) {
    int terminal = callers_terminal(caller);
    if (terminal < 0) return -terminal;
    UniqueFd held(terminal);
    return hand_over_or_error(listener, req, reopen(terminal, flags), flags);
  }
  return hand_over_or_error(listener, req, reopen(object, flags), flags);
}

void note_made(const PathEnd& end, int fd) {
  if (fd < 0) return;
  const std::string folder = path_of(end.folder.get());
  const std::string_view name = last_name(folder);
  // git-lfs makes each object in its "tmp" and renames it into the store.
  const bool lfs_draft = name == "tmp" && last_name(folder_of(folder)) == "lfs" && is_git_folder(folder_of(folder_of(folder)));
  if (!lfs_draft && ((name != "objects" && name != "pack" && !is_fan_out(name)) || !holds_git_objects(folder))) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) made_by_run().insert_or_assign({st.st_dev, st.st_ino}, path_in(end));
}

int answer_open(int listener, const seccomp_notif& req, const Caller& caller, int dirfd, uint64_t address, int flags,
                mode_t mode) {
  std::string path;
  if (!read_caller_path(listener, req, caller, address, path)) return EFAULT;
  // An open that only names a file (O_PATH) reads nothing, and the kernel gives no such
  // descriptor to hand over: it opens what it finds itself, once the hidden names are looked at
  // (so a hidden file it finds is one of those the answers to its later opens refuse).
  if (flags & O_PATH) return kLetThrough;
  const bool exclusive = (flags & O_CREAT) && (flags & O_EXCL);
  // A name made meanwhile by someone else is looked at again.
  for (int tries = 0; tries < 8; ++tries) {
    PathEnd end;
    const int object = open_path_end(caller, dirfd, path, (flags & O_NOFOLLOW) || exclusive, end);
    if (object >= 0 && !exclusive && opens_namespace_map(end, flags)) {
      UniqueFd map(object);
      return open_namespace_map(listener, req, caller, object, flags);
    }
    if (object >= 0 && exclusive) {
      ::close(object);
      return EEXIST;
    }
    if (object >= 0 && is_hidden_file(object)) {
      // As the cover answers: read, it is empty; written, it is a read-only file.
      UniqueFd hidden_one(object);
      if (!open_writes(flags)) return hand_over_or_error(listener, req, empty_stand_in(flags, object), flags);
      note_refusal(Refused::write, EROFS, path_in(end));
      return EROFS;
    }
    if (object >= 0 && !open_writes(flags)) {
      UniqueFd held(object);
      return open_existing(listener, req, caller, end, object, flags);
    }
    if (object >= 0 ? held_file(object) : object == -ENOENT && (flags & O_CREAT) && end.folder && held_by_name(end)) {
      const std::string named = object >= 0 ? path_of(object) : path_in(end);
      if (object >= 0) ::close(object);
      note_refusal(object >= 0 ? Refused::write : Refused::made, EROFS, named);
      return EROFS;
    }
    if (object == -ENOENT && (flags & O_CREAT) && end.folder) {
      // git and git-lfs make an object elsewhere and then give it its name: a file made empty at
      // the name would be written with no check of what it becomes.
      if (users_object_named(end) || users_pack_file(end) != UsersPackFile::none) return EPERM;
      // A new file has one name: made as the caller would make it.
      const auto [made, e] = made_as_the_caller(caller, [&] {
        return ::openat(end.folder.get(), end.name.c_str(), flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                        mode & 01777);
      });
      if (made < 0 && e == EEXIST) continue;
      if (made < 0 && is_walls_refusal(e)) note_refusal(Refused::made, e, path_in(end));
      note_made(end, made);
      return hand_over_or_error(listener, req, made >= 0 ? made : -e, flags);
    }
    if (object < 0) return -object;
    UniqueFd held(object);
    const int r = open_existing(listener, req, caller, end, object, flags);
    if (is_walls_refusal(r)) note_refusal(Refused::write, r, path_in(end));
    return r;
  }
  return EEXIST;
}

int answer_truncate(int listener, const seccomp_notif& req, const Caller& caller, uint64_t address, off_t length) {
  std::string path;
  if (!read_caller_path(listener, req, caller, address, path)) return EFAULT;
  if (length < 0) return EINVAL;
  PathEnd end;
  const int object = open_path_end(caller, AT_FDCWD, path, false, end);
  if (object < 0) return -object;
  UniqueFd held(object);
  if (held_file(object) || is_hidden_file(object)) {
    note_refusal(Refused::write, EROFS, path_of(object));
    return EROFS;
  }
  struct stat st {};
  if (::fstat(object, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (names_object_file(end, object)) return EACCES;
  int fd = st.st_nlink > 1 ? (on_proc(end.folder.get()) ? -EACCES : own_writable_copy(req, end, object, st, O_WRONLY))
                           : reopen(object, O_WRONLY);
  if (fd < 0) return -fd;
  UniqueFd writable(fd);
  return ::ftruncate(fd, length) == 0 ? 0 : errno;
}

// The folder and last name of a path of the call, its last link not followed.
int path_end(const Caller& caller, int dirfd, const std::string& path, PathEnd& end) {
  int start = caller_start(caller, dirfd, path);
  if (start < 0) return -start;
  int links = 0;
  int r = walk_to_last(caller, UniqueFd(start), path, end, links);
  return r < 0 ? -r : 0;
}

// Whether a held name is an empty stand-in at a root's settings name (an editor's or agent
// program's folder with nothing in it, a ".mcp.json" naming no server): it holds nothing of the
// user's, so its removal (`git clean -fdx`, `rm -rf .vscode`) is answered as done while the walls
// keep the name; a refusal would fail the run's whole command for a name the user never had.
bool is_empty_settings_stand_in(const PathEnd& end, int flags) {
  const bool folder = flags & AT_REMOVEDIR;
  auto named = [&](const auto& names) { return std::find(names.begin(), names.end(), end.name) != names.end(); };
  if (!(folder ? named(sandbox::kRootSettingsFolders) : named(sandbox::kRootSettingsFiles))) return false;
  // Looked at before it is opened: the open of a FIFO or a device may act.
  UniqueFd found(::openat(end.folder.get(), end.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!found || ::fstat(found.get(), &st) != 0 || !(folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) return false;
  if (!folder && st.st_size != static_cast<off_t>(sandbox::kNoMcpServers.size())) return false;
  const int fd = reopen(found.get(), folder ? O_RDONLY | O_DIRECTORY : O_RDONLY);
  if (fd < 0) return false;
  if (!folder) {
    UniqueFd held(fd);
    std::string text(sandbox::kNoMcpServers.size(), '\0');
    return ::pread(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) && text == sandbox::kNoMcpServers;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (const dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  ::closedir(dir);
  return empty;
}

int answer_unlink(int listener, const seccomp_notif& req, const Caller& caller, int dirfd, uint64_t address, int flags) {
  std::string path;
  if (!read_caller_path(listener, req, caller, address, path)) return EFAULT;
  // The kernel takes "dir/" as "dir" for a folder.
  if (flags & AT_REMOVEDIR)
    while (path.size() > 1 && path.back() == '/') path.pop_back();
  PathEnd end;
  if (int r = path_end(caller, dirfd, path, end)) return r;
  // A folder goes only when empty: nothing of git's is lost with it. Where no file has the name
  // the kernel's ENOENT stands: git clears a name before it makes it (a clone's linked objects, a
  // pack's optional files) and takes that answer as done. Only the run's own objects go.
  if (!(flags & AT_REMOVEDIR) && (names_object(end) || names_git_head(end))) {
    struct stat st {};
    if (::fstatat(end.folder.get(), end.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ENOENT;
    if (end.name == "HEAD" || !run_may_undo_object(st, path_in(end), end.folder.get())) return EPERM;
    if (::unlinkat(end.folder.get(), end.name.c_str(), 0) != 0) return errno;
    made_by_run().erase({st.st_dev, st.st_ino});
    return 0;
  }
  if (held_by_name(end)) {
    if (is_empty_settings_stand_in(end, flags)) return 0;
    // `pack-refs --prune` removing a held branch it has just packed: kept, it reads the same.
    if (!(flags & AT_REMOVEDIR) && loose_ref_also_packed(end.folder.get(), end.name, path_in(end))) return 0;
    note_refusal(Refused::removed, EROFS, path_in(end));
    return EROFS;
  }
  if (::unlinkat(end.folder.get(), end.name.c_str(), flags) == 0) return 0;
  const int e = errno;
  if (is_walls_refusal(e)) note_refusal(Refused::removed, e, path_in(end));
  return e;
}

// The two paths of a call that names a file and a new name for it.
bool read_both_paths(int listener, const seccomp_notif& req, const Caller& caller, uint64_t from_address,
                     std::string& from_path, uint64_t to_address, std::string& to_path) {
  return read_caller_path(listener, req, caller, from_address, from_path) &&
         read_caller_path(listener, req, caller, to_address, to_path);
}

int answer_rename(int listener, const seccomp_notif& req, const Caller& caller, int from_dir, uint64_t from_address,
                  int to_dir, uint64_t to_address, unsigned flags) {
  std::string from_path, to_path;
  if (!read_both_paths(listener, req, caller, from_address, from_path, to_address, to_path)) return EFAULT;
  PathEnd from, to;
  if (int r = path_end(caller, from_dir, from_path, from)) return r;
  if (int r = path_end(caller, to_dir, to_path, to)) return r;
  if (names_object_or_its_folder(from) || names_git_head(from)) return EPERM;
  if (names_git_head(to) && (flags & RENAME_EXCHANGE)) return EPERM;
  // Onto a held name (there or gone) or away from one, or a folder that holds a layer's stand-in
  // below it: the stand-in would go with the folders the layer made for it, and the host's at
  // their name would show.
  const bool onto_held = held_by_name(to);
  const bool others_held = held_by_name(from) || held_below(from) || held_below(to);
  const bool held = onto_held || others_held;
  // `reflog expire` rewriting a held log whole: its lock file goes, and the log stays as it is.
  if (onto_held && !others_held && flags == 0 &&
      rewrites_reflog(from.folder.get(), from.name, to.folder.get(), to.name, path_in(to))) {
    if (::unlinkat(from.folder.get(), from.name.c_str(), 0) != 0) return errno;
    return 0;
  }
  if (held) {
    note_refused_rename(EROFS, path_in(to), from.folder.get(), from.name);
    return EROFS;
  }
  UsersPackFile named_pack = UsersPackFile::none;
  if (names_object_or_its_folder(to)) {
    // An exchange moves it; any other rename may only make it new.
    if (flags & RENAME_EXCHANGE) return EPERM;
    if (users_pack_file(to) == UsersPackFile::dropped) {
      struct stat gone {};
      if (::fstatat(from.folder.get(), from.name.c_str(), &gone, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (!S_ISREG(gone.st_mode)) return EPERM;
      if (::unlinkat(from.folder.get(), from.name.c_str(), 0) != 0) return errno;
      made_by_run().erase({gone.st_dev, gone.st_ino});
      return 0;
    }
    flags |= RENAME_NOREPLACE;
    // git's repack gives a pack it made again the name the first one has, relying on the rename
    // replacing it: the file there stays as it is, and the new one goes as the rename's would.
    if (names_object(to)) {
      const int read_only = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
      UniqueFd there(::openat(to.folder.get(), to.name.c_str(), read_only));
      UniqueFd file(there ? ::openat(from.folder.get(), from.name.c_str(), read_only) : -1);
      struct stat gone {};
      if (file && ::fstat(file.get(), &gone) == 0 && hold_the_same_bytes(file.get(), there.get())) {
        if (::unlinkat(from.folder.get(), from.name.c_str(), 0) != 0) return errno;
        made_by_run().erase({gone.st_dev, gone.st_ino});
        return 0;
      }
    }
    const auto object = users_object_named(to);
    const UsersPackFile pack_file = object ? UsersPackFile::none : users_pack_file(to);
    if (object || pack_file != UsersPackFile::none) {
      UniqueFd file(::openat(from.folder.get(), from.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!file) return errno;
      struct stat moved {};
      if (::fstat(file.get(), &moved) != 0) return errno;
      const int r = object ? check_object_name(file.get(), to, *object) : check_pack_name(file.get(), to, pack_file);
      if (r == kAnswered) {
        // The copy took the name: the file goes as a rename's would.
        if (::unlinkat(from.folder.get(), from.name.c_str(), 0) != 0) {
          const int e = errno;
          (void)::unlinkat(to.folder.get(), to.name.c_str(), 0);
          return e;
        }
        made_by_run().erase({moved.st_dev, moved.st_ino});
        pack_file_named(to, pack_file);
        return 0;
      }
      if (r != 0) return r;
      named_pack = pack_file;
    }
    if (names_users_object_folder(to)) return EPERM;
  }
  // What the run made moves with its name (looked at only once it made any).
  struct stat moved {}, other {};
  const bool tracked = !made_by_run().empty();
  const bool known = tracked && ::fstatat(from.folder.get(), from.name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0;
  const bool exchanged = tracked && (flags & RENAME_EXCHANGE) &&
                         ::fstatat(to.folder.get(), to.name.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0;
  long r = ::syscall(SYS_renameat2, from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str(), flags);
  if (r == 0) {
    // Another of the run's processes may have put another file at `from` between the look and the
    // rename: a name moves on only with the file seen there, else the entry goes.
    if (known) follow_rename(moved, to);
    if (exchanged) follow_rename(other, from);
    pack_file_named(to, named_pack);
    return 0;
  }
  const int e = errno;
  if (is_walls_refusal(e)) note_refused_rename(e, path_in(to), from.folder.get(), from.name);
  return e;
}

// Whether a new name's place holds something already (a dangling link too): the kernel says so
// (EEXIST) before it would say that the mount is read-only or the file on another mount, so a
// held name answers as every name that exists.
bool names_what_exists(const PathEnd& end) {
  struct stat st {};
  return !end.folder || ::fstatat(end.folder.get(), end.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A second name for a file (link, linkat): none for a hidden file, which the cover's own mount
// keeps from any other name (EXDEV), and no held name made so.
int answer_link(int listener, const seccomp_notif& req, const Caller& caller, int from_dir, uint64_t from_address,
                int to_dir, uint64_t to_address, int flags) {
  std::string from_path, to_path;
  if (!read_both_paths(listener, req, caller, from_address, from_path, to_address, to_path)) return EFAULT;
  if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) return EINVAL;
  int found = -ENOENT;
  PathEnd from;
  if (from_path.empty() && (flags & AT_EMPTY_PATH)) {
    found = caller_start(caller, from_dir, from_path);
  } else {
    found = open_path_end(caller, from_dir, from_path, !(flags & AT_SYMLINK_FOLLOW), from);
  }
  if (found < 0) return -found;
  UniqueFd object(found);
  PathEnd to;
  if (int r = path_end(caller, to_dir, to_path, to)) return r;
  if (names_what_exists(to)) return EEXIST;
  if (is_hidden_file(object.get())) return EXDEV;
  if (held_by_name(to)) {
    note_refusal(Refused::made, EROFS, path_in(to));
    return EROFS;
  }
  UsersPackFile named_pack = UsersPackFile::none;
  if (auto named = users_object_named(to)) {
    const int r = check_object_name(object.get(), to, *named);
    if (r != 0) return r == kAnswered ? 0 : r;
  } else if (const UsersPackFile pack_file = users_pack_file(to); pack_file != UsersPackFile::none) {
    // git links its temporary file to the name and then removes it.
    if (pack_file == UsersPackFile::dropped) return 0;
    const int r = check_pack_name(object.get(), to, pack_file);
    if (r == kAnswered) pack_file_named(to, pack_file);
    if (r != 0) return r == kAnswered ? 0 : r;
    named_pack = pack_file;
  }
  // By the descriptor's link of this process's /proc, which leads to the file itself (a link
  // among them) and gives it a name only while it has one.
  const std::string own = "/proc/self/fd/" + std::to_string(object.get());
  if (::linkat(AT_FDCWD, own.c_str(), to.folder.get(), to.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    // git makes an object by a link of its temporary file, which it then removes.
    if (struct stat st {}; !made_by_run().empty() && ::fstat(object.get(), &st) == 0) run_made_renamed(st, path_in(to));
    pack_file_named(to, named_pack);
    return 0;
  }
  const int e = errno;
  if (is_walls_refusal(e)) note_refusal(Refused::made, e, path_in(to));
  return e;
}

// A new name that is no second name of a file (symlink, symlinkat, mknod, mknodat): made as the
// caller would make it, but on a held name, which stays held where the host removed its file.
int answer_new_node(int listener, const seccomp_notif& req, const Caller& caller, int dirfd, uint64_t address,
                    const std::optional<uint64_t>& link_target, mode_t mode, dev_t device) {
  std::string path, target;
  if (!read_caller_path(listener, req, caller, address, path)) return EFAULT;
  if (link_target && !read_caller_path(listener, req, caller, *link_target, target)) return EFAULT;
  PathEnd end;
  if (int r = path_end(caller, dirfd, path, end)) return r;
  if (names_what_exists(end)) return EEXIST;
  // Nor can a link or node stand for one of the user's objects or their folders: git reads what
  // it leads to.
  if (users_object_named(end) || users_pack_file(end) != UsersPackFile::none || names_users_object_folder(end)) return EPERM;
  // git makes no link, FIFO or device in a git folder, and reads what stands at a ref's name: a
  // FIFO there, or a link to one or to a device, would hold the user's git in that checkout for
  // good. A plain file is git's own work.
  const bool plain_file = !link_target && ((mode & S_IFMT) == 0 || S_ISREG(mode));
  if (!plain_file && end.folder && in_users_git_folder(end.folder.get())) {
    note_refusal(Refused::made, EPERM, path_in(end));
    return EPERM;
  }
  // A link above a name kept in place would lead that name elsewhere.
  if (held_by_name(end) || (link_target && held_below(end))) {
    note_refusal(Refused::made, EROFS, path_in(end));
    return EROFS;
  }
  const auto [r, e] = made_as_the_caller(caller, [&] {
    return link_target ? ::symlinkat(target.c_str(), end.folder.get(), end.name.c_str())
                       : ::mknodat(end.folder.get(), end.name.c_str(), mode, device);
  });
  if (r == 0) return 0;
  if (is_walls_refusal(e)) note_refusal(Refused::made, e, path_in(end));
  return e;
}

// Whether the caller's root is this process's (an absolute address means the same for both).
bool same_root(const Caller& caller) {
  struct stat theirs {}, own {};
  return ::fstat(caller.root.get(), &theirs) == 0 && ::stat("/", &own) == 0 && theirs.st_dev == own.st_dev &&
         theirs.st_ino == own.st_ino;
}

// The socket bound to the name `end` that the walls found for the caller's `path` (its address
// `any`, `length` bytes, walked from `start`). By the caller's exact address where the kernel's
// own walk of it can land only beneath the folder found, where no name of the same last name is
// held: its peers and getsockname see what it gave. Else by the last name from that folder itself (the
// socket then tells that name): a path of /proc names this process's own there, an absolute one
// of a caller in another root names this process's, and without Landlock nothing keeps the
// kernel's walk beneath the folder.
int bind_socket_name(const Caller& caller, int socket, const std::string& path, const sockaddr* any, socklen_t length,
                     int start, const PathEnd& end) {
  const mode_t umask = caller_umask(caller);
  if (path.find('/') == std::string::npos || (path.front() == '/' && !same_root(caller)))
    return bind_in(socket, end.folder.get(), end.name, umask);
  // Landlock keeps the kernel's walk beneath the folder, not in it: a folder moved or linked in
  // meanwhile could lead the name to one held below, of the same last name or in a held folder.
  const bool holds_below = walls_hold_names() && held_named_below_by_walls(path_of(end.folder.get()), end.name);
  if (end.through_proc || holds_below || !binds_beneath()) return bind_in(socket, end.folder.get(), end.name, umask);
  return bind_beneath(socket, any, length, end.folder.get(), start, umask);
}

// A socket's name (bind): made as the caller would make it, on the caller's own socket, but on a
// held name, which stays held where the host removed its file. Every bind is carried out here,
// of any family and address: the descriptor and the address are read once, while the kernel
// would read them again after another of the caller's threads had changed either.
int answer_bind(int listener, const seccomp_notif& req, const Caller& caller, int fd, uint64_t address,
                uint64_t length_word, bool own_mounts) {
  sockaddr_storage addr{};
  // The kernel takes the length as an int.
  const auto size = static_cast<uint32_t>(length_word);
  if (size > sizeof addr) return EINVAL;
  if (!read_caller_memory(listener, req, caller, address, &addr, size)) return EFAULT;
  const int got = callers_descriptor(caller, fd);
  if (got < 0) return -got;
  UniqueFd socket(got);
  const auto* any = reinterpret_cast<const sockaddr*>(&addr);
  const auto length = static_cast<socklen_t>(size);
  int domain = 0;
  socklen_t domain_size = sizeof domain;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_DOMAIN, &domain, &domain_size) != 0) return errno;
  const auto& unix_addr = reinterpret_cast<const sockaddr_un&>(addr);
  constexpr std::size_t path_at = offsetof(sockaddr_un, sun_path);
  // Another family's address, an abstract name or one the kernel picks: no file is named.
  if (domain != AF_UNIX || addr.ss_family != AF_UNIX || size <= path_at || unix_addr.sun_path[0] == '\0')
    return bind_unnamed(socket.get(), domain, addr, length, caller_process(caller));
  // A path of the caller's own mounts cannot be walked here: its socket is named as without walls.
  if (own_mounts) return kLetThrough;
  const std::string path(unix_addr.sun_path, ::strnlen(unix_addr.sun_path, size - path_at));
  // The caller's working folder read once: another of its threads may change it meanwhile.
  const int first = caller_start(caller, AT_FDCWD, path);
  if (first < 0) return -first;
  UniqueFd start(first);
  PathEnd end;
  int links = 0;
  if (int r = walk_to_last(caller, UniqueFd(::fcntl(start.get(), F_DUPFD_CLOEXEC, 0)), path, end, links); r < 0) return -r;
  if (names_what_exists(end)) return EADDRINUSE;
  if (held_by_name(end)) {
    note_refusal(Refused::made, EROFS, path_in(end));
    return EROFS;
  }
  const int e = bind_socket_name(caller, socket.get(), path, any, length, start.get(), end);
  if (is_walls_refusal(e)) note_refusal(Refused::made, e, path_in(end));
  return e;
}

// A new folder (mkdir, mkdirat): made as the caller would make it, but on a held name, which
// stays held where the host removed its folder or file (a held folder made anew would take the
// name from the user's own tools).
int answer_mkdir(int listener, const seccomp_notif& req, const Caller& caller, int dirfd, uint64_t address, mode_t mode) {
  std::string path;
  if (!read_caller_path(listener, req, caller, address, path)) return EFAULT;
  // The kernel takes "dir/" as "dir".
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  PathEnd end;
  if (int r = path_end(caller, dirfd, path, end)) return r;
  // A held folder's `mkdir -p` goes on.
  if (names_what_exists(end)) return EEXIST;
  if (held_by_name(end)) {
    note_refusal(Refused::made, EROFS, path_in(end));
    return EROFS;
  }
  const auto [r, e] = made_as_the_caller(caller, [&] { return ::mkdirat(end.folder.get(), end.name.c_str(), mode & 07777); });
  if (r == 0) return 0;
  if (is_walls_refusal(e)) note_refusal(Refused::made, e, path_in(end));
  return e;
}

}  // namespace

bool is_git_object_file(std::string_view path) {
  const std::string_view name = last_name(path), folder = folder_of(path), fan = last_name(folder);
  std::string_view objects = folder_of(folder);
  bool held = false;
  if (fan == "commit-graphs" && last_name(objects) == "info") {
    held = is_commit_graph_file(name);
    objects = folder_of(objects);
  } else {
    held = (is_fan_out(fan) && (name.size() == 38 || name.size() == 62) && is_hex(name)) ||
           (fan == "pack" && (is_pack_file(name) || name == "multi-pack-index")) ||
           (fan == "info" && is_objects_info_file(name));
  }
  if (held && last_name(objects) == "objects" && is_git_folder(folder_of(objects))) return true;
  const std::string_view store = folder_of(objects);
  return is_lfs_object_name(name) && is_fan_out(fan) && is_fan_out(last_name(objects)) && is_lfs_store(store);
}

bool holds_git_objects(std::string_view path) {
  const std::string_view name = last_name(path), folder = folder_of(path);
  if (name == "lfs") return is_git_folder(folder);
  if (name == "objects") return is_git_folder(folder) || is_lfs_store(path);
  if (!is_fan_out(name) && name != "pack") return false;
  if (last_name(folder) == "objects" && is_git_folder(folder_of(folder))) return true;
  // git-lfs's two levels of fan-out folders.
  return is_fan_out(name) && (is_lfs_store(folder) || (is_fan_out(last_name(folder)) && is_lfs_store(folder_of(folder))));
}

namespace {

using Kind = MetadataChange::Kind;

// Times that only make a file's times now (or leave them): what git's freshening of an object asks.
bool only_now(const MetadataChange& change) {
  if (!change.times) return true;
  for (const auto& t : *change.times)
    if (t.tv_nsec != UTIME_NOW && t.tv_nsec != UTIME_OMIT) return false;
  return true;
}

bool writable_to_caller(int object) {
  const int probe = reopen(object, O_WRONLY);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

// Whether the caller may make the change on the file `object` at all, asked before it gets a copy
// of its own (the copy is the caller's, so the copy itself would not tell): 0 or the errno.
int may_change(int object, const struct stat& st, const MetadataChange& change) {
  const bool owner = ::geteuid() == st.st_uid;
  switch (change.kind) {
    case Kind::mode: {
      // Told without setting anything: the same mode set again would reach the file's other
      // names (its change time, and the set-group-id bit the kernel clears for a caller outside
      // the file's group).
      if (!owner) return EPERM;
      struct statvfs place {};
      return ::fstatvfs(object, &place) == 0 && (place.f_flag & ST_RDONLY) ? EROFS : 0;
    }
    case Kind::owner:
      // Without a capability only the owner changes a file's group, and no one its owner.
      return owner && (change.uid == static_cast<uid_t>(-1) || change.uid == st.st_uid) ? 0 : EPERM;
    case Kind::times:
      if (owner) return 0;
      return only_now(change) && writable_to_caller(object) ? 0 : (only_now(change) ? EACCES : EPERM);
    case Kind::set_attribute:
    case Kind::remove_attribute:
      return owner || writable_to_caller(object) ? 0 : EPERM;
    case Kind::inode_flags:
      return owner ? 0 : EPERM;
  }
  return EPERM;
}

// The folder holding the object file `st`, found at `at`, opened by no link a run could change
// since: the call's own folder where the call named the file by a path, else the path read back
// name by name; none where that folder holds another file at the name now.
UniqueFd object_folder(const PathEnd& end, const struct stat& st, std::string_view at) {
  UniqueFd folder;
  std::string name;
  if (end.folder && !on_proc(end.folder.get())) {
    folder.reset(::fcntl(end.folder.get(), F_DUPFD_CLOEXEC, 0));
    name = end.name;
  } else {
    folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string_view above = folder_of(at);
    for (std::size_t begin = 1; folder && begin <= above.size();) {
      const std::size_t slash = std::min(above.find('/', begin), above.size());
      const std::string step(above.substr(begin, slash - begin));
      folder.reset(::openat(folder.get(), step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      begin = slash + 1;
    }
    name = last_name(at);
  }
  struct stat there {};
  if (!folder || ::fstatat(folder.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      there.st_dev != st.st_dev || there.st_ino != st.st_ino)
    return {};
  return folder;
}

// The change, on what `target` names (a link itself where it is one).
int carry_out(int target, bool link, const MetadataChange& change) {
  const std::string own = "/proc/self/fd/" + std::to_string(target);
  int r = -1;
  switch (change.kind) {
    case Kind::mode:
      r = ::chmod(own.c_str(), change.mode);
      break;
    case Kind::owner:
      r = ::fchownat(target, "", change.uid, change.gid, AT_EMPTY_PATH);
      break;
    case Kind::times:
      r = ::utimensat(target, "", change.times ? change.times->data() : nullptr, AT_EMPTY_PATH);
      break;
    case Kind::set_attribute:
      // A link takes no attribute the caller could set.
      if (link) return EPERM;
      r = ::setxattr(own.c_str(), change.name.c_str(), change.value.data(), change.value.size(), change.attribute_flags);
      break;
    case Kind::remove_attribute:
      if (link) return EPERM;
      r = ::removexattr(own.c_str(), change.name.c_str());
      break;
    case Kind::inode_flags: {
      // The ioctl wants an open file; a FIFO's or a device's would block, and has no such flags.
      struct stat st {};
      if (::fstat(target, &st) != 0) return errno;
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ENOTTY;
      int fd = reopen(target, O_RDONLY | O_NONBLOCK);
      if (fd == -EACCES) fd = reopen(target, O_WRONLY | O_NONBLOCK);
      if (fd < 0) return -fd;
      UniqueFd opened(fd);
      std::string value = change.value;
      r = ::ioctl(fd, change.request, value.data());
      break;
    }
  }
  return r == 0 ? 0 : errno;
}

}  // namespace

bool takes_rights_from_users_git(int folder, const struct stat& st, mode_t mode) {
  return (st.st_mode & 0700 & ~mode) != 0 && in_users_git_folder(folder);
}

int answer_metadata_change(int listener, const seccomp_notif& req, const Caller& caller, const MetadataChange& change) {
  if (!same_mounts(caller)) {
    note_callers_own_sandbox(caller);
    return EPERM;
  }
  look_at_hidden_names();
  PathEnd end;
  int found = -EBADF;
  std::string path;
  if (!change.by_fd && !read_caller_path(listener, req, caller, change.path, path)) return EFAULT;
  if (change.by_fd || (path.empty() && (change.flags & AT_EMPTY_PATH))) {
    // A call by descriptor names no working folder.
    found = change.by_fd && change.fd == AT_FDCWD ? -EBADF : caller_start(caller, change.fd, path);
  } else {
    found = open_path_end(caller, change.fd, path, (change.flags & AT_SYMLINK_NOFOLLOW) != 0, end);
  }
  if (found < 0) return -found;
  UniqueFd target(found);
  if (held_file(target.get()) || is_hidden_file(target.get())) return EROFS;
  struct stat st {};
  if (::fstat(target.get(), &st) != 0) return errno;
  if (S_ISREG(st.st_mode)) {
    if (const std::string at = path_of(target.get()); is_git_object_file(at)) {
      if (change.kind != Kind::times) return EPERM;
      if (only_now(change)) return st.st_nlink == 1 ? carry_out(target.get(), false, change) : EPERM;
      UniqueFd folder = object_folder(end, st, at);
      if (!folder) return EPERM;
      // What git keeps beside its objects (the pack list, the commit graph) names no object by its
      // times: in a git folder of the run's own, a file of one name may take any (a clone by path
      // copies the source's with the source's times).
      const std::string_view beside = last_name(folder_of(at));
      if ((beside == "info" || beside == "commit-graphs") && st.st_nlink == 1 && !object_of_users_git(at, folder.get()))
        return carry_out(target.get(), false, change);
      return run_may_undo_object(st, at, folder.get()) ? carry_out(target.get(), false, change) : EPERM;
    }
    if (st.st_nlink > 1) {
      // Its other names keep what they show: the change goes to a copy of its own under this name.
      if (!end.folder || on_proc(end.folder.get())) return EPERM;
      if (int e = may_change(target.get(), st, change)) return e;
      const int copy = own_copy(req, end, target.get(), st, O_PATH);
      if (copy < 0) return -copy;
      note_kept(Refused::copied, path_in(end));
      UniqueFd held(copy);
      return carry_out(copy, false, change);
    }
  } else if (S_ISDIR(st.st_mode)) {
    const bool attribute = change.kind == Kind::set_attribute || change.kind == Kind::remove_attribute ||
                           change.kind == Kind::inode_flags;
    if ((attribute && in_users_git_folder(target.get())) ||
        (change.kind == Kind::mode && takes_rights_from_users_git(target.get(), st, change.mode)))
      return EPERM;
  }
  // With the caller's ids, on what the caller named: ownership and read-only mounts are checked
  // as for the caller.
  const int e = carry_out(target.get(), S_ISLNK(st.st_mode), change);
  // Root's walls map no other user (as tar -x and cp -a of root's ask for an archive's owners):
  // told, since root outside them could. A run of another user's is refused outside as well.
  if (e == EINVAL && change.kind == Kind::owner && ::geteuid() == 0)
    note_kept(Refused::owner_kept, path_of(target.get()));
  return e;
}

bool is_write_call(int nr) {
  static const std::array<int, 20> calls = {SCMP_SYS(open),      SCMP_SYS(openat),    SCMP_SYS(creat),
                                            SCMP_SYS(truncate),  SCMP_SYS(unlink),    SCMP_SYS(unlinkat),
                                            SCMP_SYS(rename),    SCMP_SYS(renameat),  SCMP_SYS(renameat2),
                                            SCMP_SYS(link),      SCMP_SYS(linkat),    SCMP_SYS(symlink),
                                            SCMP_SYS(symlinkat), SCMP_SYS(mknod),     SCMP_SYS(mknodat),
                                            SCMP_SYS(mkdir),     SCMP_SYS(mkdirat),   SCMP_SYS(rmdir),
                                            SCMP_SYS(bind),      SCMP_SYS(listen)};
  for (int c : calls)
    if (c == nr) return true;
  return false;
}

namespace {

// Whether the call only makes a new name, as the kernel would make it without the walls' hold on
// names: an exclusive create, a create that writes nothing, a folder, a symbolic link, a node or
// a socket's name, and a link where no hidden file's second name is to be kept.
bool only_makes_a_name(const seccomp_notif& req) {
  const int nr = req.data.nr;
  if (nr == SCMP_SYS(open) || nr == SCMP_SYS(openat)) {
    const int flags = static_cast<int>(req.data.args[nr == SCMP_SYS(open) ? 1 : 2]);
    return (flags & O_CREAT) && ((flags & O_EXCL) || (!open_writes(flags) && !walls_hide_files()));
  }
  if (nr == SCMP_SYS(link) || nr == SCMP_SYS(linkat)) return !walls_hide_files();
  return nr == SCMP_SYS(symlink) || nr == SCMP_SYS(symlinkat) || nr == SCMP_SYS(mknod) || nr == SCMP_SYS(mknodat) ||
         nr == SCMP_SYS(mkdir) || nr == SCMP_SYS(mkdirat) || nr == SCMP_SYS(bind);
}

// Whether the new name a call of a caller with mounts of its own makes could be a loose or git-lfs
// object's (an object-shaped name in a fan-out folder, or where the folder is not plain to see):
// where it lies cannot be told, and git would read what it is given there on trust.
bool makes_object_shaped_name(int listener, const seccomp_notif& req, const Caller& caller) {
  const int nr = req.data.nr;
  const auto* a = req.data.args;
  int dirfd = AT_FDCWD;
  uint64_t address = 0;
  if (nr == SCMP_SYS(open) || nr == SCMP_SYS(mknod)) address = a[0];
  else if (nr == SCMP_SYS(openat) || nr == SCMP_SYS(mknodat)) dirfd = static_cast<int>(a[0]), address = a[1];
  else if (nr == SCMP_SYS(link) || nr == SCMP_SYS(symlink)) address = a[1];
  else if (nr == SCMP_SYS(linkat)) dirfd = static_cast<int>(a[2]), address = a[3];
  else if (nr == SCMP_SYS(symlinkat)) dirfd = static_cast<int>(a[1]), address = a[2];
  else return false;
  std::string path;
  if (!read_caller_path(listener, req, caller, address, path)) return true;
  const std::string_view name = last_name(path);
  if (!((name.size() == 38 || name.size() == 62 || name.size() == 64) && is_hex(name))) return false;
  std::string_view above = last_name(folder_of(path));
  std::string start_path;
  if (path.find('/') == std::string::npos) {
    const int start = caller_start(caller, dirfd, path);
    if (start < 0) return true;
    UniqueFd held(start);
    start_path = path_of(start);
    above = last_name(start_path);
  }
  return above.empty() || above == "." || above == ".." || is_fan_out(above);
}

}  // namespace

int answer_write_call(int listener, const seccomp_notif& req) {
  if (req.data.arch != ::seccomp_arch_native()) return EPERM;
  if (req.data.nr == SCMP_SYS(listen) && !refuses_listening() && !records_bound_ports()) return kLetThrough;
  auto caller = find_caller(listener, req);
  if (!caller) return EPERM;
  // Carried out here, in any mount namespace of the caller's: a port is the same in all.
  if (req.data.nr == SCMP_SYS(listen)) {
    const int got = callers_descriptor(*caller, static_cast<int>(req.data.args[0]));
    if (got < 0) return -got;
    UniqueFd socket(got);
    return listen_off_refused_ports(socket.get(), static_cast<int>(req.data.args[1]));
  }
  // Where a file lies is told by its path in this process's mounts: a caller with mounts of its
  // own (a namespace it made) could name an object by a path of its own making. It still makes
  // new names there as it would without the walls.
  if (!same_mounts(*caller)) {
    // A port is the same in every mount namespace: the caller's binds keep off the refused ones.
    if (req.data.nr == SCMP_SYS(bind))
      return answer_bind(listener, req, *caller, static_cast<int>(req.data.args[0]), req.data.args[1], req.data.args[2], true);
    if (only_makes_a_name(req) && !makes_object_shaped_name(listener, req, *caller)) return kLetThrough;
    note_callers_own_sandbox(*caller);
    return EPERM;
  }
  // What the hidden names name before the caller's file is found (hidden_files.hpp).
  look_at_hidden_names();
  const auto* a = req.data.args;
  const int nr = req.data.nr;
  auto i = [](uint64_t v) { return static_cast<int>(v); };
  if (nr == SCMP_SYS(open)) return answer_open(listener, req, *caller, AT_FDCWD, a[0], i(a[1]), static_cast<mode_t>(a[2]));
  if (nr == SCMP_SYS(openat)) return answer_open(listener, req, *caller, i(a[0]), a[1], i(a[2]), static_cast<mode_t>(a[3]));
  if (nr == SCMP_SYS(creat))
    return answer_open(listener, req, *caller, AT_FDCWD, a[0], O_CREAT | O_WRONLY | O_TRUNC, static_cast<mode_t>(a[1]));
  if (nr == SCMP_SYS(truncate)) return answer_truncate(listener, req, *caller, a[0], static_cast<off_t>(a[1]));
  if (nr == SCMP_SYS(unlink)) return answer_unlink(listener, req, *caller, AT_FDCWD, a[0], 0);
  if (nr == SCMP_SYS(unlinkat)) return answer_unlink(listener, req, *caller, i(a[0]), a[1], i(a[2]));
  if (nr == SCMP_SYS(rmdir)) return answer_unlink(listener, req, *caller, AT_FDCWD, a[0], AT_REMOVEDIR);
  if (nr == SCMP_SYS(rename)) return answer_rename(listener, req, *caller, AT_FDCWD, a[0], AT_FDCWD, a[1], 0);
  if (nr == SCMP_SYS(renameat)) return answer_rename(listener, req, *caller, i(a[0]), a[1], i(a[2]), a[3], 0);
  if (nr == SCMP_SYS(renameat2))
    return answer_rename(listener, req, *caller, i(a[0]), a[1], i(a[2]), a[3], static_cast<unsigned>(a[4]));
  if (nr == SCMP_SYS(link)) return answer_link(listener, req, *caller, AT_FDCWD, a[0], AT_FDCWD, a[1], 0);
  if (nr == SCMP_SYS(linkat)) return answer_link(listener, req, *caller, i(a[0]), a[1], i(a[2]), a[3], i(a[4]));
  if (nr == SCMP_SYS(symlink)) return answer_new_node(listener, req, *caller, AT_FDCWD, a[1], a[0], 0, 0);
  if (nr == SCMP_SYS(symlinkat)) return answer_new_node(listener, req, *caller, i(a[1]), a[2], a[0], 0, 0);
  if (nr == SCMP_SYS(mknod))
    return answer_new_node(listener, req, *caller, AT_FDCWD, a[0], std::nullopt, static_cast<mode_t>(a[1]),
                           static_cast<dev_t>(a[2]));
  if (nr == SCMP_SYS(mknodat))
    return answer_new_node(listener, req, *caller, i(a[0]), a[1], std::nullopt, static_cast<mode_t>(a[2]),
                           static_cast<dev_t>(a[3]));
  if (nr == SCMP_SYS(bind)) return answer_bind(listener, req, *caller, i(a[0]), a[1], a[2], false);
  if (nr == SCMP_SYS(mkdir)) return answer_mkdir(listener, req, *caller, AT_FDCWD, a[0], static_cast<mode_t>(a[1]));
  if (nr == SCMP_SYS(mkdirat)) return answer_mkdir(listener, req, *caller, i(a[0]), a[1], static_cast<mode_t>(a[2]));
  return ENOSYS;
}

}  // namespace pellakin::sandbox_exec
