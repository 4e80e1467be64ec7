#include "engine/src/sandbox/exec/caller_paths.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace pellakin::sandbox_exec {

namespace {

// The kernel's own bound on the links one path may follow.
constexpr int kMostLinks = 40;

int fd_or_error(int fd) { return fd >= 0 ? fd : -errno; }

int dup_of(const UniqueFd& fd) { return fd_or_error(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)); }

bool same_object(int a, int b) {
  struct stat x {}, y {};
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// /proc's top folder, where "self" and "thread-self" name whoever looks.
bool is_proc_top(int folder) {
  struct stat st {};
  return on_proc(folder) && ::fstat(folder, &st) == 0 && st.st_ino == 1;
}

bool names_caller(const std::string& name) { return name == "self" || name == "thread-self"; }

// Whether `folder` lies in this process's own folder of /proc, at any depth: a caller reaches
// nothing of it (no process outside its Landlock domain), while this process always may (its
// memory, its descriptors).
bool inside_own_proc(int folder) {
  static const struct stat own = [] {
    struct stat st {};
    (void)::stat("/proc/self/", &st);
    return st;
  }();
  if (!on_proc(folder)) return false;
  UniqueFd cur(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; cur && depth < 8; ++depth) {
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) return true;
    if (st.st_dev == own.st_dev && st.st_ino == own.st_ino) return true;
    if (st.st_ino == 1) return false;  // /proc's top
    cur.reset(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return true;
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
    if (inside_own_proc(cur.get())) return -EACCES;
    int jumped = fd_or_error(::openat(cur.get(), name.c_str(), O_PATH | O_CLOEXEC));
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

bool on_proc(int folder) {
  struct statfs fs {};
  return ::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

std::optional<Caller> find_caller(int listener, const seccomp_notif& req) {
  Caller c;
  c.pid = static_cast<pid_t>(req.pid);
  c.proc.reset(::open(("/proc/" + std::to_string(req.pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Checked after the folder is held: its process id cannot name another process afterwards.
  if (!c.proc || ::seccomp_notify_id_valid(listener, req.id) != 0) return std::nullopt;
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
  ssize_t n = ::process_vm_readv(caller.pid, &mine, 1, &theirs, 1, 0);
  if (n <= 0) return false;
  const void* end = std::memchr(buf, '\0', static_cast<size_t>(n));
  if (!end) return false;
  path.assign(buf, static_cast<size_t>(static_cast<const char*>(end) - buf));
  return ::seccomp_notify_id_valid(listener, req.id) == 0;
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

int caller_start(const Caller& caller, int dirfd, std::string_view path) {
  if (!path.empty() && path.front() == '/') return dup_of(caller.root);
  if (dirfd == AT_FDCWD) return fd_or_error(::openat(caller.proc.get(), "cwd", O_PATH | O_CLOEXEC));
  int fd = ::openat(caller.proc.get(), ("fd/" + std::to_string(dirfd)).c_str(), O_PATH | O_CLOEXEC);
  return fd >= 0 ? fd : -EBADF;
}

int walk_to_last(const Caller& caller, UniqueFd start, std::string_view path, PathEnd& end, int& links) {
  auto rest = names_of(path);
  if (rest.empty()) return -ENOENT;
  UniqueFd cur = std::move(start);
  while (rest.size() > 1) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    if (int r = step(caller, cur, name, rest, links); r < 0) return r;
  }
  // Nothing in this process's own folder of /proc is the caller's to open or jump through.
  if (inside_own_proc(cur.get())) return -EACCES;
  end.folder = std::move(cur);
  end.name = std::move(rest.front());
  return 0;
}

int open_path_end(const Caller& caller, int dirfd, std::string path, bool nofollow, PathEnd& end) {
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
    if (on_proc(folder)) return fd_or_error(::openat(folder, end.name.c_str(), O_PATH | O_CLOEXEC));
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

}  // namespace pellakin::sandbox_exec
