#include "engine/src/sandbox/exec/caller_paths.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace pellakin::sandbox_exec {

std::string path_of(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool same_object(int a, int b) {
  struct stat x {}, y {};
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

namespace {

// The kernel's own bound on the links one path may follow.
constexpr int kMostLinks = 40;

int fd_or_error(int fd) { return fd >= 0 ? fd : -errno; }

int dup_of(const UniqueFd& fd) { return fd_or_error(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)); }

// Not yet in every system's headers (Linux 6.8).
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif
#ifndef SYS_listmount
#define SYS_listmount 458
#endif
struct MountListRequest {
  uint32_t size = sizeof(MountListRequest);
  uint32_t spare = 0;
  uint64_t mnt_id = ~uint64_t{0};  // the namespace's root (LSMT_ROOT): all of its mounts
  uint64_t param = 0;              // the last id listed so far
};

// The 64-bit ids of this process's namespace's mounts, which the kernel never gives another mount
// (the old ones it gives the next mount made once a mount goes away); nothing where the kernel
// lists none (before 6.8).
std::optional<std::vector<uint64_t>> own_unique_mount_ids() {
  std::vector<uint64_t> ids;
  MountListRequest req;
  uint64_t batch[512];
  for (;;) {
    const long n = ::syscall(SYS_listmount, &req, batch, std::size(batch), 0);
    if (n < 0) return std::nullopt;
    ids.insert(ids.end(), batch, batch + n);
    if (static_cast<std::size_t>(n) < std::size(batch)) break;
    req.param = batch[n - 1];
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The old ids of this process's mounts; empty where they cannot be read.
std::vector<uint64_t> own_mount_ids() {
  std::vector<uint64_t> ids;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) ids.push_back(std::strtoull(line.c_str(), nullptr, 10));
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<uint64_t> unique_mount_id_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID_UNIQUE, &stx) == 0 &&
      (stx.stx_mask & STATX_MNT_ID_UNIQUE))
    return stx.stx_mnt_id;
  return std::nullopt;
}

std::optional<uint64_t> mount_id_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID))
    return stx.stx_mnt_id;
  // Kernels before 5.8 tell it only in the descriptor's information.
  FILE* info = std::fopen(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), "re");
  if (!info) return std::nullopt;
  std::optional<uint64_t> id;
  char line[256];
  while (!id && std::fgets(line, sizeof line, info))
    if (std::strncmp(line, "mnt_id:", 7) == 0) id = std::strtoull(line + 7, nullptr, 10);
  std::fclose(info);
  return id;
}

// This process's mounts' ids of one kind, sorted, read again once on a miss (a mount made since).
struct OwnMountIds {
  std::vector<uint64_t> ids;
  bool holds(uint64_t id, const auto& read) {
    if (std::binary_search(ids.begin(), ids.end(), id)) return true;
    ids = read();
    return ids.empty() || std::binary_search(ids.begin(), ids.end(), id);
  }
};

// Whether what `fd` names lies on a mount of this process's own namespace, the one whose paths
// decide what a file is (a git object, a second name). A run's process with mounts of its own
// (a namespace it made, where no Landlock domain stops it mounting) can lead another process of
// the run into them, by its /proc links or a descriptor it hands over, where a bind mount gives
// an object a path of its making. Told by the ids the kernel never reuses where it has them: a
// mount of this namespace that goes away (a file it holds replaced outside takes its mount with
// it) frees an old id that such a bind may take next.
bool in_own_mounts(int fd) {
  static std::optional<std::vector<uint64_t>> first_unique = own_unique_mount_ids();
  if (first_unique) {
    static OwnMountIds unique{std::move(*first_unique)};
    if (const auto id = unique_mount_id_of(fd))
      return unique.holds(*id, [] { return own_unique_mount_ids().value_or(std::vector<uint64_t>{}); });
  }
  static OwnMountIds reused{own_mount_ids()};
  const auto id = mount_id_of(fd);
  if (!id) return true;  // nothing to tell by
  return reused.holds(*id, own_mount_ids);
}

// /proc's top folder, where "self" and "thread-self" name whoever looks.
bool is_proc_top(int folder) {
  struct stat st {};
  return on_proc(folder) && ::fstat(folder, &st) == 0 && st.st_ino == 1;
}

bool names_caller(const std::string& name) { return name == "self" || name == "thread-self"; }

// The folder of /proc's top that `folder` lies in, at any depth ("/proc/<pid>", "/proc/sys"), or
// none where it cannot be told.
UniqueFd top_entry_of(int folder) {
  UniqueFd cur(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; cur && depth < 8; ++depth) {
    UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!up || ::fstat(up.get(), &st) != 0) return {};
    if (st.st_ino == 1) return cur;  // /proc's top
    cur = std::move(up);
  }
  return {};
}

// The count of system-call filters of the process whose folder of /proc is `proc`, or -1 for a
// folder that is no process's.
long filters_of(int proc) {
  UniqueFd status(::openat(proc, "status", O_RDONLY | O_CLOEXEC));
  char buf[4096];
  ssize_t n = status ? ::read(status.get(), buf, sizeof buf - 1) : -1;
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nSeccomp_filters:");
  return at ? std::strtol(at + 18, nullptr, 10) : -1;
}

// Whether `folder` lies in the folder of /proc of a process that is not the run's, at any depth:
// this one, or one it started (the FIFO's waiter), which all lack the run's filter. A caller
// reaches nothing of theirs (no process outside its Landlock domain), while this process may
// (its own memory and descriptors, its children's).
bool outside_the_run(int folder) {
  static const struct stat own = [] {
    struct stat st {};
    (void)::stat("/proc/self/", &st);
    return st;
  }();
  static const long own_filters = [] {
    UniqueFd self(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return self ? filters_of(self.get()) : -1;
  }();
  if (!on_proc(folder)) return false;
  UniqueFd top = top_entry_of(folder);
  struct stat st {};
  if (!top || ::fstat(top.get(), &st) != 0) return true;
  if (st.st_dev == own.st_dev && st.st_ino == own.st_ino) return true;
  const long filters = filters_of(top.get());
  // A folder that is no process's (/proc/sys), or a process of the run's, filtered once more.
  if (filters < 0) return ::faccessat(top.get(), "status", F_OK, 0) == 0;
  return own_filters < 0 || filters <= own_filters;
}

// The thread group and parent of the process whose folder of /proc is `proc`, or none for a
// folder that is no process's (/proc/sys).
struct Lineage {
  long tgid = 0, ppid = 0;
};
std::optional<Lineage> lineage_of(int proc) {
  UniqueFd status(::openat(proc, "status", O_RDONLY | O_CLOEXEC));
  char buf[4096];
  ssize_t n = status ? ::read(status.get(), buf, sizeof buf - 1) : -1;
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* tgid = std::strstr(buf, "\nTgid:");
  const char* ppid = std::strstr(buf, "\nPPid:");
  if (!tgid || !ppid) return std::nullopt;
  return Lineage{std::strtol(tgid + 6, nullptr, 10), std::strtol(ppid + 6, nullptr, 10)};
}

// Whether `folder` lies in the folder of /proc of a process that is neither the caller (a thread
// of its group) nor one it started, at any depth (its memory, its descriptors, its root). The
// kernel lets a process write another's memory or reach its descriptors only where its own
// Landlock domain and its tracing rights let it; this process opens them with rights of its own,
// so it would carry a caller past what its domain keeps from it (a hook's domain nested below
// its runner's, an agent program's own sandbox). A debugger still writes its own child.
bool in_another_process(const Caller& caller, int folder) {
  if (!on_proc(folder)) return false;
  UniqueFd top = top_entry_of(folder);
  if (!top) return true;
  auto theirs = lineage_of(top.get());
  if (!theirs) return false;
  const auto mine = lineage_of(caller.proc.get());
  UniqueFd proc(::openat(top.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!mine || !proc) return true;
  // Up the parents to the namespace's first process, whose parent is none of the namespace's.
  for (int up = 0; up < 4096 && theirs; ++up) {
    if (theirs->tgid == mine->tgid) return false;
    if (theirs->ppid <= 0) return true;
    UniqueFd parent(::openat(proc.get(), std::to_string(theirs->ppid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    theirs = parent ? lineage_of(parent.get()) : std::nullopt;
  }
  return true;
}

// Whether `folder` lies in the caller's own folder of /proc, where the caller always reaches.
bool in_callers_proc(const Caller& caller, int folder) {
  if (!on_proc(folder)) return false;
  UniqueFd top = top_entry_of(folder);
  return top && same_object(top.get(), caller.proc.get());
}

// A link of /proc's folder `folder` jumped to its object, as it jumps for the caller.
int jump(const Caller& caller, int folder, const std::string& name) {
  if (outside_the_run(folder) || in_another_process(caller, folder)) return -EACCES;
  std::optional<CallerReach> reach;
  if (in_callers_proc(caller, folder)) reach.emplace();
  return fd_or_error(::openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
}

// The names of `path` in order; one that ends in "/" ends in ".".
std::deque<std::string> names_of(std::string_view path) {
  std::deque<std::string> out;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) out.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (!path.empty() && path.back() == '/') out.emplace_back(".");
  return out;
}

// The text of the link `link` (an O_PATH descriptor of it), or -errno.
int link_text(int link, std::string& text) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(link, "", buf, sizeof buf);
  if (n < 0) return -errno;
  if (static_cast<std::size_t>(n) >= sizeof buf) return -ENAMETOOLONG;
  if (n == 0) return -ENOENT;
  text.assign(buf, static_cast<std::size_t>(n));
  return 0;
}

// "." and ".." from `folder`, never above the caller's root.
int dot_entry(const Caller& caller, int folder, const std::string& name) {
  if (name == ".." && same_object(folder, caller.root.get())) return fd_or_error(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  return fd_or_error(::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// One name from `cur`, which is not the path's last: `cur` becomes the folder reached, or a
// link's names go in front of `rest` (and `cur` the root for an absolute one). 0 or -errno.
int step(const Caller& caller, UniqueFd& cur, const std::string& name, std::deque<std::string>& rest, int& links) {
  if (name == "." || name == "..") {
    int next = dot_entry(caller, cur.get(), name);
    if (next < 0) return next;
    cur.reset(next);
    return 0;
  }
  if (names_caller(name) && is_proc_top(cur.get())) {
    int own = dup_of(caller.proc);
    if (own < 0) return own;
    cur.reset(own);
    return 0;
  }
  UniqueFd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!next) return -errno;
  struct stat st {};
  if (::fstat(next.get(), &st) != 0) return -errno;
  if (!S_ISLNK(st.st_mode)) {
    cur = std::move(next);  // a file here: the next name's open says ENOTDIR
    return 0;
  }
  if (++links > kMostLinks) return -ELOOP;
  if (on_proc(cur.get())) {
    // A link of /proc (a descriptor's, a working folder's) jumps to its object.
    int jumped = jump(caller, cur.get(), name);
    if (jumped < 0) return jumped;
    cur.reset(jumped);
    return 0;
  }
  std::string text;
  if (int r = link_text(next.get(), text); r < 0) return r;
  auto names = names_of(text);
  rest.insert(rest.begin(), names.begin(), names.end());
  if (text.front() == '/') {
    int root = dup_of(caller.root);
    if (root < 0) return root;
    cur.reset(root);
  }
  return 0;
}

}  // namespace

namespace {

constexpr __u32 kReachBit = 1u << CAP_SYS_PTRACE;

bool capabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool set_capabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Whether the capability is permitted; asked once (it is only ever given up, in a waiter).
bool& reach_kept() {
  static bool kept = [] {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return capabilities(data) && (data[0].permitted & kReachBit);
  }();
  return kept;
}

bool set_reach(bool on) {
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (!capabilities(data)) return false;
  data[0].effective = on ? (data[0].effective | kReachBit) : (data[0].effective & ~kReachBit);
  return set_capabilities(data);
}

}  // namespace

CallerReach::CallerReach() : raised_(reach_kept() && set_reach(true)) {}
CallerReach::~CallerReach() {
  if (raised_) (void)set_reach(false);
}

void give_up_caller_reach() {
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  (void)set_capabilities(none);
  reach_kept() = false;
}

bool on_proc(int folder) {
  struct statfs fs {};
  return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

std::optional<Caller> find_caller(int listener, const seccomp_notif& req) {
  Caller c;
  c.listener = listener;
  c.id = req.id;
  c.pid = static_cast<pid_t>(req.pid);
  c.proc.reset(::open(("/proc/" + std::to_string(req.pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Checked after the folder is held: its process id cannot name another process afterwards.
  if (!c.proc || ::seccomp_notify_id_valid(listener, req.id) != 0) return std::nullopt;
  CallerReach reach;
  c.root.reset(::openat(c.proc.get(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!c.root) return std::nullopt;
  return c;
}

bool read_caller_path(int listener, const seccomp_notif& req, const Caller& caller, uint64_t address, std::string& path) {
  char buf[PATH_MAX];
  // A read stops at the end of what is mapped, so a short path near it still comes whole. The
  // process id is the caller's as long as the call waits, checked after the read.
  iovec mine{buf, sizeof buf};
  iovec theirs{reinterpret_cast<void*>(address), sizeof buf};
  ssize_t n = [&] {
    CallerReach reach;
    return ::process_vm_readv(caller.pid, &mine, 1, &theirs, 1, 0);
  }();
  if (n <= 0) return false;
  const void* end = std::memchr(buf, '\0', static_cast<size_t>(n));
  if (!end) return false;
  path.assign(buf, static_cast<size_t>(static_cast<const char*>(end) - buf));
  return ::seccomp_notify_id_valid(listener, req.id) == 0;
}

bool read_caller_memory(int listener, const seccomp_notif& req, const Caller& caller, uint64_t address, void* out,
                        std::size_t size) {
  if (size == 0) return ::seccomp_notify_id_valid(listener, req.id) == 0;
  iovec mine{out, size};
  iovec theirs{reinterpret_cast<void*>(address), size};
  ssize_t n = [&] {
    CallerReach reach;
    return ::process_vm_readv(caller.pid, &mine, 1, &theirs, 1, 0);
  }();
  return n == static_cast<ssize_t>(size) && ::seccomp_notify_id_valid(listener, req.id) == 0;
}

mode_t caller_umask(const Caller& caller) {
  UniqueFd status(::openat(caller.proc.get(), "status", O_RDONLY | O_CLOEXEC));
  char buf[4096];
  ssize_t n = status ? ::read(status.get(), buf, sizeof buf - 1) : -1;
  if (n > 0) {
    buf[n] = '\0';
    if (const char* at = std::strstr(buf, "\nUmask:")) return static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8)) & 0777;
  }
  return 022;
}

// Not yet in every system's headers (Linux 6.9).
#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

namespace {

// A pidfd of the calling thread where the kernel gives one (6.9), else of its thread group: the
// kernel gives a plain pidfd only of a group's leader, and a call may come from any thread (a
// Java program's main runs on a thread of its own, Go's and tokio's work on many). `of_leader`:
// the group's, whose descriptors may be another table's than the thread's.
UniqueFd pidfd_of(const Caller& caller, bool& of_leader) {
  of_leader = false;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, caller.pid, PIDFD_THREAD)));
  if (pidfd || errno != EINVAL) return pidfd;
  const pid_t group = caller_process(caller);
  if (group <= 0) return UniqueFd();
  of_leader = group != caller.pid;
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, group, 0)));
}

// Whether the caller's own descriptor `fd` is the file `got` (a thread that unshared its table
// holds other files under the leader's numbers).
bool callers_own_file(const Caller& caller, int fd, int got) {
  struct stat theirs {}, taken {};
  return ::fstatat(caller.proc.get(), ("fd/" + std::to_string(fd)).c_str(), &theirs, 0) == 0 &&
         ::fstat(got, &taken) == 0 && theirs.st_dev == taken.st_dev && theirs.st_ino == taken.st_ino;
}

}  // namespace

pid_t caller_process(const Caller& caller) {
  const auto lineage = lineage_of(caller.proc.get());
  return lineage ? static_cast<pid_t>(lineage->tgid) : 0;
}

int callers_descriptor(const Caller& caller, int fd) {
  bool of_leader = false;
  UniqueFd pidfd = pidfd_of(caller, of_leader);
  // Checked after the pidfd is held: its process id cannot name another process afterwards.
  if (!pidfd || ::seccomp_notify_id_valid(caller.listener, caller.id) != 0) return -EBADF;
  CallerReach reach;
  UniqueFd got(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
  if (!got || (of_leader && !callers_own_file(caller, fd, got.get()))) return -EBADF;
  return got.release();
}

int caller_start(const Caller& caller, int dirfd, std::string_view path) {
  if (!path.empty() && path.front() == '/') return dup_of(caller.root);
  CallerReach reach;
  if (dirfd == AT_FDCWD) return fd_or_error(::openat(caller.proc.get(), "cwd", O_PATH | O_CLOEXEC));
  int fd = ::openat(caller.proc.get(), ("fd/" + std::to_string(dirfd)).c_str(), O_PATH | O_CLOEXEC);
  if (fd >= 0) return fd;
  // An undumpable caller's descriptors are listed to its own user only where the namespace maps
  // root; its descriptor itself is taken as a tracer would take it.
  return errno == EACCES ? callers_descriptor(caller, dirfd) : -EBADF;
}

int walk_to_last(const Caller& caller, UniqueFd start, std::string_view path, PathEnd& end, int& links) {
  auto rest = names_of(path);
  if (rest.empty()) return -ENOENT;
  UniqueFd cur = std::move(start);
  bool through_proc = false;
  while (rest.size() > 1) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    through_proc = through_proc || on_proc(cur.get());
    if (int r = step(caller, cur, name, rest, links); r < 0) return r;
  }
  end.through_proc = through_proc || on_proc(cur.get());
  // Nothing in the folder of /proc of a process outside the run, or of another of the run's but
  // those the caller started, is the caller's to open or jump through.
  if (outside_the_run(cur.get()) || in_another_process(caller, cur.get())) return -EACCES;
  // Nor is anything of another namespace's mounts, as for a caller of mounts of its own.
  if (!in_own_mounts(cur.get())) return -EPERM;
  end.folder = std::move(cur);
  end.name = std::move(rest.front());
  return 0;
}

namespace {

int object_at_path_end(const Caller& caller, int dirfd, std::string path, bool nofollow, PathEnd& end) {
  if (path.empty()) return -ENOENT;
  int first = caller_start(caller, dirfd, path);
  if (first < 0) return first;
  UniqueFd start(first);
  int links = 0;
  for (;;) {
    if (int r = walk_to_last(caller, std::move(start), path, end, links); r < 0) return r;
    const int folder = end.folder.get();
    if (end.name == "." || end.name == "..") return dot_entry(caller, folder, end.name);
    if (!nofollow && names_caller(end.name) && is_proc_top(folder)) return dup_of(caller.proc);
    UniqueFd object(::openat(folder, end.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!object) return -errno;
    struct stat st {};
    if (::fstat(object.get(), &st) != 0) return -errno;
    if (nofollow || !S_ISLNK(st.st_mode)) return object.release();
    if (++links > kMostLinks) return -ELOOP;
    if (on_proc(folder)) return jump(caller, folder, end.name);
    if (int r = link_text(object.get(), path); r < 0) return r;
    if (path.front() == '/') {
      int root = dup_of(caller.root);
      if (root < 0) return root;
      start.reset(root);
    } else {
      start = std::move(end.folder);
    }
  }
}

}  // namespace

int open_path_end(const Caller& caller, int dirfd, std::string path, bool nofollow, PathEnd& end) {
  const int object = object_at_path_end(caller, dirfd, std::move(path), nofollow, end);
  // A link of /proc may lead into another namespace's mounts too.
  if (object < 0 || in_own_mounts(object)) return object;
  ::close(object);
  return -EPERM;
}

}  // namespace pellakin::sandbox_exec
