#include "engine/src/sandbox/exec/setup.hpp"

#include "engine/src/sandbox/exec/sockets.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <linux/securebits.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fmt/format.h>
#include <map>
#include <optional>

#include "base/fs/fd.hpp"
#include "engine/src/sandbox/exec/confine.hpp"
#include "engine/src/sandbox/exec/cover_reads.hpp"
#include "engine/src/sandbox/exec/layer_uppers.hpp"
#include "engine/src/sandbox/exec/own_copies.hpp"
#include "engine/src/sandbox/exec/own_folders.hpp"
#include "engine/src/sandbox/exec/refused_writes.hpp"
#include "engine/src/sandbox/exec/login_covers.hpp"
#include "engine/src/sandbox/exec/registry_logins.hpp"

extern char** environ;

namespace pellakin::sandbox_exec {

namespace {

std::string err_text(int e) { return std::strerror(e); }

// Mounts made but never attached, each held by its descriptor until let go.
std::vector<int>& detached() {
  static std::vector<int> held;
  return held;
}

void hold_detached(int fd) { detached().push_back(fd); }

Status write_proc(const char* file, const std::string& text) {
  int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return failf("cannot open {}: {}", file, err_text(errno));
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return failf("cannot write {}: {}", file, err_text(e));
  return {};
}

// The read-only flag of the mount at `path` set or cleared, and only that flag: the others stay
// as they are (a user namespace refuses to change the ones it inherited locked). With
// `AT_RECURSIVE` in `flags`, of every mount at and below it, all or none.
int set_read_only(const std::string& path, bool read_only, unsigned flags = 0) {
  mount_attr attr{};
  (read_only ? attr.attr_set : attr.attr_clr) = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(AT_FDCWD, path.c_str(), flags, &attr, sizeof attr) != 0) return errno;
  return 0;
}

// Remounts one mount writable or read-only, keeping the flags it has. Kernels before 5.12 have
// no mount_setattr: there the flags are read and given again with the remount.
int remount(const std::string& path, bool read_only) {
  static bool without_setattr = false;
  if (!without_setattr) {
    int e = set_read_only(path, read_only);
    if (e != ENOSYS) return e;
    without_setattr = true;
  }
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return errno;
  unsigned long flags = MS_REMOUNT | MS_BIND;
  if (v.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (v.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (v.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (v.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (v.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (v.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  if (!(v.f_flag & (ST_NOATIME | ST_RELATIME))) flags |= MS_STRICTATIME;
  if (read_only) flags |= MS_RDONLY;
  if (::mount(nullptr, path.c_str(), nullptr, flags, nullptr) != 0) return errno;
  return 0;
}

Status remount_or_fail(const std::string& path, bool read_only) {
  if (int e = remount(path, read_only)) return failf("cannot remount {}: {}", path, err_text(e));
  return {};
}

// An earlier run's folder at a stand-in's name, covered by an empty read-only one.
Result<void> cover_with_empty_folder(const std::string& path) {
  if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_RDONLY, "mode=0755,size=4k,nr_inodes=16") != 0)
    return failf("cannot cover {}: {}", path, err_text(errno));
  return {};
}

// A folder's stand-in: empty, of mode 0, held by name (its mode, name and place are no run's to
// change), so that nothing the host makes at its name later is seen through it, whatever the
// layer then shows below it; no mount is needed. `at` is the folder above it.
Result<void> make_folder_stand_in(int at, const std::string& name, const std::string& path) {
  if (::mkdirat(at, name.c_str(), 0) == 0) return {};
  struct stat st {};
  if (errno != EEXIST || ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // An earlier run's folder there (not a stand-in) is covered; a file there hides as well.
  if (S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0) return cover_with_empty_folder(path);
  return {};
}

// A folder of the run's own at a hidden folder's name (own_folders.hpp), made through the
// overlay (the folder above is `at`) and marked opaque in the layer; where it cannot be marked, a
// folder's stand-in of mode 0 as above. An earlier start's mode-0 stand-in becomes one where it
// lies in the upper this start writes (over other uppers, the overlay would still look below it).
Result<void> make_own_folder(int at, const std::string& name, const std::string& path, const OwnFolderPlace& place) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return {};  // a file there hides as well
    if ((st.st_mode & 07777) != 0) {
      if (own_folder_there(place)) return {};
      return cover_with_empty_folder(path);  // an earlier run's folder
    }
    // Marked before it is opened up: no moment shows what lies below it.
    if (place.lower_uppers.empty() && make_own_folder_there(place)) (void)::fchmodat(at, name.c_str(), 0700, 0);
    return {};
  }
  if (::mkdirat(at, name.c_str(), 0700) != 0) return make_folder_stand_in(at, name, path);
  if (make_own_folder_there(place)) return {};
  (void)::unlinkat(at, name.c_str(), AT_REMOVEDIR);
  return make_folder_stand_in(at, name, path);
}

// A registry login's stand-in of no login, whole before it has its name: an empty one (a start
// killed before its write, a full disk) would stay in the layer and fail every pull of the
// agent's runs (registry_logins.hpp). True once made; false where the name could not be made,
// with `errno` saying why (EEXIST: something is there).
Result<bool> make_no_logins_stand_in(int at, const std::string& name, const std::string& path) {
  UniqueFd draft(::openat(at, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0400));
  std::string drafted;  // where a file system has no unnamed files, a draft's name
  if (!draft) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    // A new file of its own: what a killed start (or a run) left at the draft's name goes first.
    drafted = "." + name + ".pk-draft";
    ::unlinkat(at, drafted.c_str(), 0);
    draft.reset(::openat(at, drafted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
    if (!draft) return false;
  }
  if (int e = write_no_logins(draft.get())) {
    if (!drafted.empty()) ::unlinkat(at, drafted.c_str(), 0);
    return failf("cannot write {}: {}", path, err_text(e));
  }
  const int linked = drafted.empty() ? ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(draft.get())).c_str(), at,
                                                name.c_str(), AT_SYMLINK_FOLLOW)
                                     : ::linkat(at, drafted.c_str(), at, name.c_str(), 0);
  const int e = errno;
  if (!drafted.empty()) ::unlinkat(at, drafted.c_str(), 0);
  errno = e;
  return linked == 0;
}

// A new file stand-in named `name` in the folder `at`: empty, or for a registry login one of no
// login. As `make_no_logins_stand_in` answers.
Result<bool> make_file_stand_in(int at, const std::string& name, const std::string& path) {
  if (sandbox::is_registry_login(path)) return make_no_logins_stand_in(at, name, path);
  const int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// An earlier start's empty registry-login stand-in, which every pull would stop at, given what
// a hidden one reads as.
Result<void> fill_empty_login_stand_in(const std::string& path) {
  open_how how{};
  how.flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // A home bound read-only in its place (no overlay could be made) shows the user's own file.
  if (fd < 0 && errno == EROFS) return {};
  if (fd < 0) return failf("cannot open {}: {}", path, err_text(errno));
  UniqueFd file(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return {};
  if (int e = write_no_logins(file.get())) return failf("cannot write {}: {}", path, err_text(e));
  return {};
}

// What is at a new file stand-in's name that could not be made: an earlier run's folder is
// covered; anything else hides as well.
Result<void> cover_what_is_there(int at, const std::string& name, const std::string& path) {
  struct stat st {};
  if (errno == EEXIST && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return cover_with_empty_folder(path);
  return {};
}

// An empty file of the layer's at `path` (for a registry login one of no login), or for a
// folder's name an empty folder (folders to it made as needed, through real folders only: a link
// an earlier run left in its layer leads away from the host's name, which stays unseen); an
// earlier run's folder there is covered.
// With `own`, a folder's name gets a folder of the run's own there instead.
Result<void> make_stand_in(const std::string& path, bool folder, const OwnFolderPlace* own) {
  // An earlier start's stand-in, which the layer keeps, is what every later start finds: nothing
  // to make, as below, in one look (a folder's name needs covering only where a folder of a mode
  // is there, which the slow way looks at as it goes).
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 &&
                         (!S_ISDIR(st.st_mode) || (folder && !own && (st.st_mode & 07777) == 0) ||
                          (own && (st.st_mode & 07777) != 0 && own_folder_there(*own)))) {
    if (!folder && S_ISREG(st.st_mode) && st.st_size == 0 && sandbox::is_registry_login(path))
      return fill_empty_login_stand_in(path);
    return {};
  }
  // Where its folder is there (the host's is, unless the layer removed it), it is made there.
  const auto slash = path.rfind('/');
  const std::string above = slash == 0 ? "/" : path.substr(0, slash), last = path.substr(slash + 1);
  open_how parent{};
  parent.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  parent.resolve = RESOLVE_NO_SYMLINKS;
  if (long fd = ::syscall(SYS_openat2, AT_FDCWD, above.c_str(), &parent, sizeof parent); fd >= 0) {
    UniqueFd at(static_cast<int>(fd));
    if (own) return make_own_folder(at.get(), last, path, *own);
    if (folder) return make_folder_stand_in(at.get(), last, path);
    auto made = make_file_stand_in(at.get(), last, path);
    if (!made) return fail(made.error());
    return *made ? Result<void>{} : cover_what_is_there(at.get(), last, path);
  }
  if (errno == ELOOP) return {};
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t from = 1;
  while (at) {
    const auto next = path.find('/', from);
    const std::string name = path.substr(from, next == std::string::npos ? std::string::npos : next - from);
    if (next == std::string::npos) {
      if (own) return make_own_folder(at.get(), name, path, *own);
      if (folder) return make_folder_stand_in(at.get(), name, path);
      auto made = make_file_stand_in(at.get(), name, path);
      if (!made) return fail(made.error());
      return *made ? Result<void>{} : cover_what_is_there(at.get(), name, path);
    }
    if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      // A home bound read-only in its place (no overlay could be made) takes no stand-in at all.
      if (errno == EROFS) return {};
      return failf("cannot create {}: {}", path.substr(0, next), err_text(errno));
    }
    at.reset(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    from = next + 1;
  }
  return {};
}

// Another program (the engine ending another run) may remove a path between the plan and its
// mounts; a path gone has nothing left to guard, so its mounts are left out.
bool gone(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A path whose lookup a folder above refuses these walls (another user's folder of mode 0700 in
// a root run's workspace: root's walls map root alone) is one no process in them can reach, as
// each has at most the walls' own rights there; nothing is held on it, and the run starts.
bool out_of_reach(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == EACCES;
}

// Removing a path detaches the mounts made on it here, before the name itself goes.
bool detached(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) != 0) return errno == ENOENT;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && !(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Whether `path` is the top of a mount now.
bool mount_root(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// The remount of a mount just made at `path`, which only a path removed meanwhile excuses.
Status settle(const std::string& path, bool read_only) {
  if (int e = remount(path, read_only); e != 0 && !detached(path))
    return failf("cannot remount {}: {}", path, err_text(e));
  return {};
}

// The path bound onto itself (a folder with what is mounted below it), then made writable or
// read-only; a path gone meanwhile is left out.
Status rebind(const MountAction& a) {
  if (::mount(a.path.c_str(), a.path.c_str(), nullptr, MS_BIND | (a.is_dir ? MS_REC : 0), nullptr) != 0) {
    if (gone(a.path) || out_of_reach(a.path)) return {};
    return failf("cannot bind {}: {}", a.path, err_text(errno));
  }
  return settle(a.path, !a.writable);
}

// Every mount at `below` and under it read-only: in one call where the kernel can make the whole
// tree read-only at once, else mount by mount.
Status read_only_everywhere(const std::string& below) {
  if (set_read_only(below, true, AT_RECURSIVE) == 0) return {};
  std::string text;
  int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failf("cannot read the mount table: {}", err_text(errno));
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  for (const auto& m : read_mountinfo(text)) {
    std::string_view point = m.mount_point;
    if (below != "/" && point != below && !(point.starts_with(below) && point.substr(below.size()).starts_with('/')))
      continue;
    int e = remount(m.mount_point, true);
    // Mounts hidden under others, or out of this user's reach, are out of the program's too.
    if (e == 0 || e == EACCES || e == ENOENT || e == EINVAL || e == ENOTDIR) continue;
    return failf("cannot remount {} read-only: {}", m.mount_point, err_text(e));
  }
  return {};
}

// An empty read-only file on a file system of our own, which no path shows: covering a file
// with it hides the content and makes writes fail, where /dev/null would swallow them. Beside it,
// the one a registry login is covered with (registry_logins.hpp).
class EmptyFile {
 public:
  // Its own file system, once nothing more is covered, is laid at /proc, where the first
  // process's own /proc covers it: closed unattached, the kernel would wait a grace period to
  // unmount it. Where it cannot be laid there, it goes with the other detached mounts.
  ~EmptyFile() {
    if (mount_ < 0) return;
    if (::move_mount(mount_, "", AT_FDCWD, "/proc", MOVE_MOUNT_F_EMPTY_PATH) == 0)
      ::close(mount_);
    else
      hold_detached(mount_);
  }
  // A detached copy of the empty file's mount (or of the no-logins one, for a registry login),
  // ready to be moved over a path; with `own`, of a file of its own alike, whose opens can be
  // told apart from the other covers' (cover_reads.hpp).
  int clone(bool no_logins, bool own = false) {
    if (mount_ < 0 && !tried_) {
      tried_ = true;
      int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
      if (fs < 0) return -1;
      bool ok = ::fsconfig(fs, FSCONFIG_SET_STRING, "size", "256k", 0) == 0 &&
                ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
      int m = ok ? ::fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC) : -1;
      ::close(fs);
      if (m < 0) return -1;
      int f = ::openat(m, "empty", O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
      if (f < 0) {
        ::close(m);
        return -1;
      }
      ::close(f);
      f = ::openat(m, "no-logins", O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
      const bool written = f >= 0 && write_no_logins(f) == 0;
      if (f >= 0) ::close(f);
      if (!written) {
        ::close(m);
        return -1;
      }
      mount_ = m;
    }
    if (mount_ < 0) return -1;
    if (own) {
      const std::string name = std::to_string(owned_++);
      const int f = ::openat(mount_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (f < 0) return -1;
      const bool written = !no_logins || write_no_logins(f) == 0;
      ::close(f);
      if (!written) return -1;
      return ::open_tree(mount_, name.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    }
    return ::open_tree(mount_, no_logins ? "no-logins" : "empty", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
  }

 private:
  int mount_ = -1;
  bool tried_ = false;
  unsigned owned_ = 0;
};

// `watched`: the cover is a file of its own, whose first open the first process awaits.
Status cover_file(EmptyFile& empty, const std::string& path, bool watched = false) {
  int tree = watched ? empty.clone(covers_registry_login(path), true) : -1;
  if (tree >= 0) note_watched_cover(path, tree);
  else tree = empty.clone(covers_registry_login(path));
  if (tree >= 0) {
    int r = ::move_mount(tree, "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH);
    int e = errno;
    ::close(tree);
    if (r != 0) return failf("cannot cover {}: {}", path, err_text(e));
  } else if (::mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    // Kernels without the new mount calls: /dev/null hides the content just as well.
    return failf("cannot cover {}: {}", path, err_text(errno));
  }
  return settle(path, true);
}

// Creates the folders of `path` that are missing (inside a covering file system), noting them.
Status make_parents(const std::string& path, std::vector<std::string>& made) {
  // Where the folder above is there (most paths shown again), each would be there already.
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0)
    if (struct stat st {}; ::stat(path.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) == 0) {
      made.push_back(part);
    } else if (errno != EEXIST) {
      return failf("cannot create {}: {}", part, err_text(errno));
    }
  }
  return {};
}

}  // namespace

Result<Namespaces> enter_namespaces() {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  Namespaces made;
  if (::unshare(CLONE_NEWUSER) == 0) {
    made.own_user = true;
    if (auto r = write_proc("/proc/self/setgroups", "deny"); !r) return std::unexpected(r.error());
    if (auto r = write_proc("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)); !r) return std::unexpected(r.error());
    if (auto r = write_proc("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid)); !r) return std::unexpected(r.error());
  } else if (uid != 0) {
    return failf("cannot create a user namespace: {} (user namespaces are switched off here); nothing was started",
                 err_text(errno));
  }
  if (::unshare(CLONE_NEWIPC) != 0)
    return failf("cannot create an IPC namespace: {}; nothing was started", err_text(errno));
  if (::unshare(CLONE_NEWNS) != 0)
    return failf("cannot create a mount namespace: {}; nothing was started", err_text(errno));
  if (::unshare(CLONE_NEWPID) != 0)
    return failf("cannot create a process namespace: {}; nothing was started", err_text(errno));
  // Nothing done here may reach the engine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failf("cannot make the mounts private: {}", err_text(errno));
  return made;
}

Status mount_own_proc() {
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return failf("cannot mount a /proc of its own: {}; nothing was started", err_text(errno));
  // Whatever of the kernel's own files a mode lets root write (settings, interrupts, buses,
  // triggers) stays read-only; the processes' own entries are the program's.
  DIR* d = ::opendir("/proc");
  if (!d) return failf("cannot list /proc: {}", err_text(errno));
  std::vector<std::string> kernel_files;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "self" || name == "thread-self") continue;
    if (name.find_first_not_of("0123456789") == std::string::npos) continue;
    // The listing tells folders and links apart; only a file's mode needs asking.
    if (e->d_type == DT_LNK) continue;
    std::string path = "/proc/" + name;
    if (e->d_type == DT_DIR) {
      kernel_files.push_back(path);
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode) || (st.st_mode & 0222)) kernel_files.push_back(path);
  }
  ::closedir(d);
  for (const auto& path : kernel_files) {
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      if (gone(path)) continue;
      return failf("cannot bind {}: {}", path, err_text(errno));
    }
    if (auto r = remount_or_fail(path, true); !r) return r;
  }
  return {};
}

namespace {

Status private_dev() {
  // The host's nodes that programs need, held before /dev is covered.
  const char* nodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
  std::map<std::string, int> held;
  for (const char* n : nodes) {
    std::string path = std::string("/dev/") + n;
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) held[n] = fd;
  }
  auto close_held = [&] {
    for (auto& [n, fd] : held) ::close(fd);
  };
  if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k,nr_inodes=256") != 0) {
    close_held();
    return failf("cannot make a /dev of its own: {}", err_text(errno));
  }
  Status result;
  for (auto& [n, fd] : held) {
    std::string path = "/dev/" + n;
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (f >= 0) ::close(f);
    std::string source = fmt::format("/proc/self/fd/{}", fd);
    if (f < 0 || ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      result = failf("cannot bind {}: {}", path, err_text(errno));
      break;
    }
  }
  close_held();
  if (!result) return result;
  if (::mkdir("/dev/pts", 0755) != 0 || ::mkdir("/dev/shm", 01777) != 0)
    return failf("cannot fill /dev: {}", err_text(errno));
  if (::mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=620") != 0)
    return failf("cannot mount terminals of its own: {}", err_text(errno));
  if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    return failf("cannot mount /dev/shm: {}", err_text(errno));
  const std::pair<const char*, const char*> links[] = {{"pts/ptmx", "/dev/ptmx"},
                                                       {"/proc/self/fd", "/dev/fd"},
                                                       {"/proc/self/fd/0", "/dev/stdin"},
                                                       {"/proc/self/fd/1", "/dev/stdout"},
                                                       {"/proc/self/fd/2", "/dev/stderr"}};
  for (auto [target, link] : links) {
    if (::symlink(target, link) != 0) return failf("cannot fill /dev: {}", err_text(errno));
  }
  return remount_or_fail("/dev", true);
}

// The sockets of `runtime` (runtime_sockets) but `kept`; its files stay as the profile says.
Status cover_sockets(EmptyFile& empty, const std::string& runtime, const std::string& kept) {
  const std::vector<std::string> sockets = runtime_sockets(runtime, kept);
  for (const auto& path : sockets) {
    if (auto r = cover_file(empty, path); !r && !gone(path)) return r;
  }
  return {};
}

// A cache folder's own layer, its folders held open before anything covers them (the data
// folder that holds them is covered in the run's walls) on a copy of their mount of its own,
// which stays writable when the tree's walls make the mount they lie on read-only.
// The overlay's work folder is one of this start's own in the layer's `work` (`works`): the
// kernel cleans a work folder at every mount, and an overlay whose folder a later mount cleaned
// (another run of the same agent at once) fails every copy up from then on. Its upper is the
// layer's, or one of its own where another start holds that (layer_uppers.hpp).
struct HeldLayer {
  int lower = -1, tree = -1, works = -1, own = -1;
  LayerUpper upper;
  const char* mark = nullptr;  // the overlay's opaque mark, once it is mounted
  bool stacked = false;        // over the layer's upper and the ended runs' (mount_own_upper)
  StandInRecord record;        // the walls' entries in it (own_folders.hpp)
};

// The nearest layer above `path` that has an overlay, and the length of its folder's path.
std::pair<HeldLayer*, std::size_t> layer_above(std::map<std::string, HeldLayer>& layers, const std::string& path) {
  HeldLayer* nearest = nullptr;
  std::size_t length = 0;
  for (auto& [folder, l] : layers)
    if (l.mark && folder.size() >= length && path.size() > folder.size() + 1 && path.starts_with(folder) &&
        path[folder.size()] == '/') {
      nearest = &l;
      length = folder.size();
    }
  return {nearest, length};
}

// Where the stand-in `path` lies in the nearest layer above it that has an overlay, or nothing.
std::optional<OwnFolderPlace> own_folder_place(std::map<std::string, HeldLayer>& layers, const std::string& path) {
  const auto [nearest, length] = layer_above(layers, path);
  if (!nearest) return std::nullopt;
  const LayerUpper& u = nearest->upper;
  OwnFolderPlace place{path.substr(length + 1), u.upper, {}, nearest->mark};
  if (nearest->stacked) {
    place.lower_uppers = u.ended;
    place.lower_uppers.push_back(u.layer);
  }
  return place;
}

// A stand-in about to be made in a layer, or one an earlier start made (before the layers kept a
// record of them), named in its layer's record.
void note_stand_in(std::map<std::string, HeldLayer>& layers, const MountAction& a) {
  const auto [layer, length] = layer_above(layers, a.path);
  if (!layer) return;
  struct stat st {};
  if (::lstat(a.path.c_str(), &st) != 0) {
    if (errno == ENOENT) layer->record.note(a.path.substr(length + 1));
    return;
  }
  const unsigned mode = st.st_mode & 07777;
  const auto own = a.writable && a.is_dir ? own_folder_place(layers, a.path) : std::nullopt;
  if ((S_ISREG(st.st_mode) && mode == 0400 && st.st_size == 0) || (S_ISDIR(st.st_mode) && mode == 0) ||
      (S_ISDIR(st.st_mode) && own && own_folder_there(*own)))
    layer->record.note(a.path.substr(length + 1));
}

void close_layer(HeldLayer& l) {
  for (int fd : {l.lower, l.works, l.own})
    if (fd >= 0) ::close(fd);
  close_layer_upper(l.upper);
  if (l.tree >= 0) hold_detached(l.tree);
  l = {};
}

// `stand_in_names`: the names these walls make stand-ins at (MountPlan::stand_in_names).
Status hold_layer(const MountAction& a, HeldLayer& out, const std::vector<std::string>& stand_in_names) {
  out.lower = ::open(a.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.lower < 0) {
    if (errno == ENOENT) return {};  // gone since the plan: nothing to hold
    return failf("cannot open {}: {}", a.path, err_text(errno));
  }
  // A layer that is missing or not this user's to open leaves the cache read-only.
  out.tree = ::open_tree(AT_FDCWD, a.layer.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
  if (out.tree < 0) return {};
  out.own = ::openat(out.tree, "own", O_PATH | O_DIRECTORY | O_CLOEXEC);
  out.works = ::openat(out.tree, "work", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (out.works < 0) return {};
  out.record = StandInRecord(out.tree);
  out.upper = take_layer_upper(out.tree, out.works, out.lower);
  // With the layer's upper this start's alone, the stand-ins of names these walls no longer hide
  // go before the overlay shows it (a start beside another leaves them to a later one).
  if (out.upper.layer < 0 && out.upper.upper >= 0)
    out.record.take_away_unkept(out.upper.upper, [&](const std::string& below) {
      const std::string path = a.path + "/" + below;
      return std::any_of(stand_in_names.begin(), stand_in_names.end(), [&](const std::string& name) {
        return path == name || (path.starts_with(name) && path[name.size()] == '/');
      });
    });
  out.record.let_go();
  if (out.upper.pending > 0)
    return failf("this run {}: the writes of {} of its runs that ended meanwhile wait to be laid over its layer of "
                 "{}, more than {} can be seen at once; its next run once none goes lays them",
                 kBesideTheGoingRun, out.upper.pending, a.path, kMostPendingUppers);
  return {};
}

// An overlay at `path`, the overlay's own marks as the user's attributes where the kernel takes
// them (a user namespace may set those). Answers the attribute the overlay takes as a folder's
// opaque mark, or none where it made none.
const char* mount_overlay(const std::string& path, const std::string& layers, unsigned long flags) {
  if (::mount("overlay", path.c_str(), "overlay", flags, ("userxattr," + layers).c_str()) == 0) return "user.overlay.opaque";
  if (::mount("overlay", path.c_str(), "overlay", flags, layers.c_str()) == 0) return "trusted.overlay.opaque";
  return nullptr;
}

// An upper of its own over the layer's: the layer's upper over the folder, read-only, at `path`
// first, then over that view the ended runs' own uppers and this start's own. As
// `mount_overlay` answers.
const char* mount_own_upper(const std::string& path, int lower, const LayerUpper& u) {
  if (!mount_overlay(path,
                     fmt::format("lowerdir=/proc/self/fd/{},upperdir=/proc/self/fd/{},workdir=/proc/self/fd/{}", lower,
                                 u.layer, u.below_work),
                     MS_RDONLY | MS_NOSUID | MS_NODEV))
    return nullptr;
  const int seen = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string lowers;
  for (int fd : u.ended) lowers += fmt::format("/proc/self/fd/{}:", fd);
  const char* made =
      seen < 0 ? nullptr : mount_overlay(path,
                                 fmt::format("lowerdir={}/proc/self/fd/{},upperdir=/proc/self/fd/{},workdir=/proc/self/fd/{}",
                                             lowers, seen, u.upper, u.work),
                                 MS_NOSUID | MS_NODEV);
  if (seen >= 0) ::close(seen);
  if (!made) (void)::umount2(path.c_str(), MNT_DETACH);
  return made;
}

// Over the folder, an overlay: the user's files below, the run's writes in the layer's `upper`
// (or in one of this start's own, laid over the layer's at a later start).
// Where the kernel makes none (before Linux 5.11 in a user namespace, an upper folder on a file
// system that cannot hold one), the layer's own folder takes its place: the run then starts with
// an empty cache of its own, never the user's; the home is bound read-only instead, so that no
// write reaches it and the tools in it still run.
Status mount_layer(const MountAction& a, HeldLayer& l, std::vector<std::string>& made) {
  if (l.lower < 0) return {};
  // In a covered folder (a home hidden but for its tool folders), its place is made first.
  if (gone(a.path)) {
    if (auto r = make_parents(a.path, made); !r) return r;
    if (::mkdir(a.path.c_str(), 0755) != 0) return failf("cannot create {}: {}", a.path, err_text(errno));
  }
  LayerUpper& u = l.upper;
  if (u.layer >= 0) {
    if (u.upper >= 0 && u.work >= 0 && (l.mark = mount_own_upper(a.path, l.lower, u))) {
      l.stacked = true;
      return {};
    }
    share_layer_upper(u, l.works);
  }
  if (u.upper >= 0 && u.work >= 0 &&
      (l.mark = mount_overlay(a.path,
                              fmt::format("lowerdir=/proc/self/fd/{},upperdir=/proc/self/fd/{},workdir=/proc/self/fd/{}",
                                          l.lower, u.upper, u.work),
                              MS_NOSUID | MS_NODEV)))
    return {};
  if (!u.work_name.empty()) remove_work_folder(l.works, u.work_name.c_str());
  // With no layer at all (or for the home), the user's folder is the run's to read, never to write.
  const bool own = l.own >= 0 && !a.read_only_fallback;
  const std::string source = fmt::format("/proc/self/fd/{}", own ? l.own : l.lower);
  if (::mount(source.c_str(), a.path.c_str(), nullptr, MS_BIND | (own ? 0 : MS_REC), nullptr) != 0) {
    if (gone(a.path)) return {};
    return failf("cannot give {} a layer of its own: {}", a.path, err_text(errno));
  }
  return settle(a.path, !own);
}

Status apply_actions(const MountPlan& plan, std::map<std::string, HeldLayer>& layers);

}  // namespace

Status apply_plan(const MountPlan& plan) {
  std::map<std::string, HeldLayer> layers;
  auto close_layers = [&] {
    for (auto& [path, l] : layers) close_layer(l);
    layers.clear();
  };
  for (const auto& a : plan.actions) {
    if (a.kind != MountAction::Kind::OwnLayer) continue;
    if (auto r = hold_layer(a, layers[a.path], plan.stand_in_names); !r) {
      close_layers();
      return r;
    }
  }
  auto applied = apply_actions(plan, layers);
  close_layers();
  return applied;
}

namespace {

Status apply_actions(const MountPlan& plan, std::map<std::string, HeldLayer>& layers) {
  // The real paths that covered folders show again, held open before anything covers them.
  std::map<std::string, int> sources;
  for (const auto& a : plan.actions) {
    if (a.kind != MountAction::Kind::Expose) continue;
    int fd = ::open(a.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) return failf("cannot open {}: {}", a.path, err_text(errno));
    sources[a.path] = fd;
  }
  std::vector<std::string> covers;
  // The program's own folders, and the ones made in them only to lead to a path shown again:
  // those stay read-only, as what they stand for is outside.
  std::vector<std::string> own;
  std::vector<std::string> made;
  // Those made in the program's own folders are bound onto themselves while still empty, so that
  // what is shown in them is mounted on that bind (a bind of the filled folder would copy every
  // mount below it), and made read-only with the covers.
  std::vector<std::string> made_binds;
  std::size_t looked_at = 0;
  auto bind_made = [&]() -> Status {
    for (; looked_at < made.size(); ++looked_at) {
      const std::string& m = made[looked_at];
      auto slash = m.rfind('/');
      std::string parent = slash == 0 ? "/" : m.substr(0, slash);
      if (std::find(own.begin(), own.end(), parent) == own.end()) continue;
      if (::mount(m.c_str(), m.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return failf("cannot bind {}: {}", m, err_text(errno));
      made_binds.push_back(m);
    }
    return {};
  };
  EmptyFile empty;
  // The home's hidden files are told once the run opened one (cover_reads.hpp): not in the
  // engine's steps, which tell nothing.
  const std::string home = refusal_journal_open() ? HostFiles().home() : std::string();
  // Covered folders that are files in a layer's view (see CoverDir), with a slash after each.
  std::vector<std::string> covered_as_files;
  for (const auto& a : plan.actions) {
    const char* p = a.path.c_str();
    switch (a.kind) {
      case MountAction::Kind::ReadOnlyEverywhere:
        if (auto r = read_only_everywhere(a.path); !r) return r;
        break;
      case MountAction::Kind::Rebind:
        // Without the overlay the folder is the host's, read-only: its entry stays so.
        if (a.layer_entry && !layer_above(layers, a.path).first) break;
        if (auto r = rebind(a); !r) return r;
        break;
      case MountAction::Kind::SetState:
        if (int e = remount(a.path, !a.writable); e != 0) {
          // Another program's mount that went away since the table was read (or the path with
          // it): the path is then held as any other.
          if (gone(a.path)) break;
          if (mount_root(a.path)) return failf("cannot remount {}: {}", a.path, err_text(e));
          if (auto r = rebind(a); !r) return r;
        }
        break;
      case MountAction::Kind::CoverDir: {
        // With the folder's own rights: gpg and ssh warn of a ~/.gnupg or ~/.ssh others may
        // read, and the run owns the cover.
        struct stat host {};
        const mode_t mode = ::stat(p, &host) == 0 ? (host.st_mode & 0777) | 0700 : 0755;
        const std::string options = fmt::format("mode={:04o},size=64k,nr_inodes=4096", mode);
        if (::mount("tmpfs", p, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
          const int e = errno;
          if (gone(a.path)) break;
          // In a layer, an earlier run's stand-in (a file) where the host has made the folder
          // since: the layer's file hides the folder already, and is covered as a file, with
          // nothing of the folder's shown below it.
          struct stat st {};
          if (e == ENOTDIR && ::lstat(p, &st) == 0 && !S_ISDIR(st.st_mode)) {
            if (auto r = cover_file(empty, a.path); !r && !gone(a.path)) return r;
            covered_as_files.push_back(a.path + "/");
            break;
          }
          return failf("cannot cover {}: {}", a.path, err_text(e));
        }
        // A folder hidden whole is told once the run opened it (listed it, globbed in it): the
        // kernel tells no look-up of a name in it.
        if (a.secret && watches_cover(a.path, home))
          if (UniqueFd cover(::open(p, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); cover)
            note_watched_cover(a.path, cover.get());
        covers.push_back(a.path);
        break;
      }
      case MountAction::Kind::PrivateDir:
        // One inside a folder of the program's own or a covered one (a TMPDIR in /tmp, or in a
        // hidden home) gets its place there first.
        if (gone(a.path)) {
          if (auto r = make_parents(a.path, made); !r) return r;
          if (auto r = bind_made(); !r) return r;
          if (::mkdir(p, 0755) != 0 && errno != EEXIST) return failf("cannot create {}: {}", a.path, err_text(errno));
        }
        if (::mount("tmpfs", p, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
          return failf("cannot mount a {} of its own: {}", a.path, err_text(errno));
        own.push_back(a.path);
        if (!a.writable) covers.push_back(a.path);
        break;
      case MountAction::Kind::CoverFile:
        if (auto r = cover_file(empty, a.path, a.secret && watches_cover(a.path, home)); !r && !gone(a.path)) return r;
        break;
      case MountAction::Kind::StandIn: {
        note_stand_in(layers, a);
        const auto own = a.writable && a.is_dir ? own_folder_place(layers, a.path) : std::nullopt;
        if (auto r = make_stand_in(a.path, a.is_dir, own ? &*own : nullptr); !r) return r;
        break;
      }
      case MountAction::Kind::Expose: {
        if (!sources.contains(a.path)) break;  // gone before it could be held
        if (std::any_of(covered_as_files.begin(), covered_as_files.end(),
                        [&](const std::string& f) { return a.path.starts_with(f); }))
          break;
        if (auto r = make_parents(a.path, made); !r) return r;
        if (auto r = bind_made(); !r) return r;
        struct stat here {};
        if (::lstat(p, &here) == 0) {
          // Shown already (a layer's view of the host): opening it would copy it into the layer.
        } else if (a.is_dir) {
          if (::mkdir(p, 0755) != 0 && errno != EEXIST) return failf("cannot create {}: {}", a.path, err_text(errno));
        } else {
          int fd = ::open(p, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd < 0) return failf("cannot create {}: {}", a.path, err_text(errno));
          ::close(fd);
        }
        std::string source = fmt::format("/proc/self/fd/{}", sources[a.path]);
        if (::mount(source.c_str(), p, nullptr, MS_BIND | (a.is_dir ? MS_REC : 0), nullptr) != 0) {
          int e = errno;
          // Removed outside since it was held: its stand-in goes too.
          struct stat st {};
          if (::fstat(sources[a.path], &st) == 0 && st.st_nlink == 0) {
            a.is_dir ? ::rmdir(p) : ::unlink(p);
            break;
          }
          return failf("cannot bind {}: {}", a.path, err_text(e));
        }
        if (auto r = remount_or_fail(a.path, !a.writable); !r) return r;
        break;
      }
      case MountAction::Kind::SealCovers:
        for (const auto& m : made_binds) {
          if (auto r = settle(m, true); !r) return r;
        }
        for (const auto& c : covers) {
          if (auto r = settle(c, true); !r) return r;
        }
        for (const auto& [path, fd] : sources) ::close(fd);
        sources.clear();
        break;
      case MountAction::Kind::OwnLayer:
        if (auto it = layers.find(a.path); it != layers.end()) {
          // Its place in a covered folder is led to before the layer is mounted there.
          if (it->second.lower >= 0 && gone(a.path)) {
            if (auto r = make_parents(a.path, made); !r) return r;
            if (auto r = bind_made(); !r) return r;
          }
          if (auto r = mount_layer(a, it->second, made); !r) return r;
        }
        break;
      case MountAction::Kind::OwnCopy:
        if (auto r = give_own_copy(a.path); !r) return r;
        break;
      case MountAction::Kind::OwnDev:
        if (auto r = private_dev(); !r) return r;
        break;
      case MountAction::Kind::CoverSockets:
        if (auto r = cover_sockets(empty, a.path, a.kept); !r) return r;
        break;
      case MountAction::Kind::CoverSocketFolder: {
        struct stat st {};
        if (::lstat(p, &st) != 0 || !S_ISDIR(st.st_mode)) break;
        if (::mount("tmpfs", p, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, "size=4k") != 0)
          return failf("cannot cover {}: {}", a.path, err_text(errno));
        break;
      }
      case MountAction::Kind::CoverSocket: {
        struct stat st {};
        if (::lstat(p, &st) != 0 || !S_ISSOCK(st.st_mode)) break;
        if (auto r = cover_file(empty, a.path); !r && !gone(a.path)) return r;
        break;
      }
    }
  }
  for (const auto& [path, fd] : sources) ::close(fd);
  return {};
}

}  // namespace

const std::vector<int>& detached_mounts() { return detached(); }

void let_go_of_detached_mounts() {
  for (int fd : detached()) ::close(fd);
  detached().clear();
}

Status drop_all_privileges(bool keep_caller_reach) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failf("cannot set no_new_privs: {}", err_text(errno));
  // The bounding set first: it needs the capability that the last step gives away.
  for (int cap = 0;; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EINVAL) break;  // past the kernel's last capability
    return failf("cannot drop capability {}: {}", cap, err_text(errno));
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return failf("cannot clear the ambient capabilities: {}", err_text(errno));
  // Root's ids give no capability back at an exec, and this cannot be undone.
  const unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                             SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED;
  if (::prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) != 0) return failf("cannot lock the security bits: {}", err_text(errno));
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (keep_caller_reach) none[0].permitted = 1u << CAP_SYS_PTRACE;
  if (::syscall(SYS_capset, &header, none) != 0) return failf("cannot clear the capabilities: {}", err_text(errno));
  return {};
}

std::pair<std::string, int> exec_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto attempt = [&](const std::string& path) {
    ::execve(path.c_str(), argv.data(), environ);
    return errno;
  };
  int last = ENOENT;
  if (program.find('/') != std::string::npos) {
    last = attempt(program);
  } else {
    const char* env_path = std::getenv("PATH");
    std::string search = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
    bool denied = false;
    std::size_t begin = 0;
    while (begin <= search.size()) {
      auto colon = search.find(':', begin);
      std::string folder = search.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin);
      if (!folder.empty() && folder.front() == '/') {
        int e = attempt(folder + "/" + program);
        if (e == EACCES) denied = true;
        if (e != ENOENT && e != ENOTDIR && e != EACCES) {
          last = e;
          break;
        }
      }
      if (colon == std::string::npos) break;
      begin = colon + 1;
    }
    if (denied && last == ENOENT) last = EACCES;
  }
  return {fmt::format("{}: {}", program, err_text(last)), last == ENOENT ? 127 : 126};
}

}  // namespace pellakin::sandbox_exec
