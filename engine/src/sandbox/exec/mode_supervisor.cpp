#include "engine/src/sandbox/exec/mode_supervisor.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/src/sandbox/exec/confine.hpp"

namespace pellakin::sandbox_exec {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

struct Call {
  bool by_fd = false;       // fchmod: `fd` is the file itself
  int fd = AT_FDCWD;        // the folder a relative path starts from, or the file
  uint64_t path = 0;        // the path's address in the caller's memory
  mode_t mode = 0;
  unsigned flags = 0;       // fchmodat2's AT_ flags
};

// The call as the caller made it, or false for one this does not answer.
bool read_call(const seccomp_data& data, Call& call) {
  const auto* a = data.args;
  if (data.nr == SCMP_SYS(chmod)) {
    call = {false, AT_FDCWD, a[0], static_cast<mode_t>(a[1]), 0};
  } else if (data.nr == SCMP_SYS(fchmod)) {
    call = {true, static_cast<int>(a[0]), 0, static_cast<mode_t>(a[1]), 0};
  } else if (data.nr == SCMP_SYS(fchmodat)) {
    call = {false, static_cast<int>(a[0]), a[1], static_cast<mode_t>(a[2]), 0};
  } else if (data.nr == kFchmodat2) {
    call = {false, static_cast<int>(a[0]), a[1], static_cast<mode_t>(a[2]), static_cast<unsigned>(a[3])};
  } else {
    return false;
  }
  call.mode &= 07777;
  return true;
}

// The NUL-ended path at `address` in the caller's memory, at most PATH_MAX long.
bool read_path(int proc, uint64_t address, std::string& path) {
  Fd mem(::openat(proc, "mem", O_RDONLY | O_CLOEXEC));
  if (!mem.ok()) return false;
  char buf[PATH_MAX];
  // A read stops at the end of what is mapped, so a short path near it still comes whole.
  ssize_t n = ::pread(mem.fd, buf, sizeof buf, static_cast<off_t>(address));
  if (n <= 0) return false;
  const void* end = std::memchr(buf, '\0', static_cast<size_t>(n));
  if (!end) return false;
  path.assign(buf, static_cast<size_t>(static_cast<const char*>(end) - buf));
  return true;
}

bool same_file(int dir, const char* name, const char* ours) {
  struct stat theirs {}, mine {};
  return ::fstatat(dir, name, &theirs, 0) == 0 && ::stat(ours, &mine) == 0 && theirs.st_dev == mine.st_dev &&
         theirs.st_ino == mine.st_ino;
}

// "/proc/self" and "/proc/thread-self" name the caller, not this process: the rest of such a
// path, below the caller's own folder of /proc (glibc's fchmodat without following links takes
// this road); nothing for any other path.
bool below_own_proc(std::string_view path, std::string& rest) {
  for (std::string_view head : {"/proc/self", "/proc/thread-self"}) {
    if (!path.starts_with(head)) continue;
    std::string_view tail = path.substr(head.size());
    if (!tail.empty() && tail.front() != '/') continue;
    while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
    rest = tail.empty() ? "." : std::string(tail);
    return true;
  }
  return false;
}

int fd_or_error(int fd) { return fd >= 0 ? fd : -errno; }

// The file the call names, found as the caller would find it (from its folder or descriptor,
// with its root) and opened without reading or writing; -errno when it cannot be found.
int open_target(int proc, const Call& call, const std::string& path) {
  const int nofollow = (call.flags & AT_SYMLINK_NOFOLLOW) ? O_NOFOLLOW : 0;
  if (call.by_fd) {
    int fd = ::openat(proc, ("fd/" + std::to_string(call.fd)).c_str(), O_PATH | O_CLOEXEC);
    return fd >= 0 ? fd : -EBADF;
  }
  std::string rest;
  if (below_own_proc(path, rest)) return fd_or_error(::openat(proc, rest.c_str(), O_PATH | O_CLOEXEC | nofollow));
  if (!path.empty() && path.front() == '/')
    return fd_or_error(::openat(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC | nofollow));
  Fd base(call.fd == AT_FDCWD ? ::openat(proc, "cwd", O_PATH | O_DIRECTORY | O_CLOEXEC)
                              : ::openat(proc, ("fd/" + std::to_string(call.fd)).c_str(), O_PATH | O_CLOEXEC));
  if (!base.ok()) return call.fd == AT_FDCWD ? -EPERM : -EBADF;
  if (path.empty()) {
    if (!(call.flags & AT_EMPTY_PATH)) return -ENOENT;
    return fd_or_error(::fcntl(base.fd, F_DUPFD_CLOEXEC, 0));
  }
  return fd_or_error(::openat(base.fd, path.c_str(), O_PATH | O_CLOEXEC | nofollow));
}

// Carries the call out when it sets set-group-id on a folder: 0 or the errno to answer.
int change_mode(int listener, const seccomp_notif& req) {
  Call call;
  if (req.data.arch != ::seccomp_arch_native() || !read_call(req.data, call)) return EPERM;
  if (call.mode & S_ISUID) return EPERM;
  if (call.flags & ~static_cast<unsigned>(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return EINVAL;
  // The caller's folder of /proc, held from before the check that the call still waits: its
  // process id cannot name another process afterwards.
  Fd proc(::open(("/proc/" + std::to_string(req.pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc.ok() || ::seccomp_notify_id_valid(listener, req.id) != 0) return EPERM;
  // Paths mean the same here only for a caller with this process's root and mounts.
  if (!same_file(proc.fd, "root", "/") || !same_file(proc.fd, "ns/mnt", "/proc/self/ns/mnt")) return EPERM;
  std::string path;
  if (!call.by_fd && !read_path(proc.fd, call.path, path)) return EPERM;
  if (::seccomp_notify_id_valid(listener, req.id) != 0) return EPERM;

  Fd target(open_target(proc.fd, call, path));
  if (!target.ok()) return -target.fd;
  struct stat st {};
  struct statfs fs {};
  if (::fstat(target.fd, &st) != 0 || !S_ISDIR(st.st_mode)) return EPERM;
  if (::fstatfs(target.fd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC) return EPERM;
  // The change itself, on the folder found, with the caller's ids: ownership, groups and
  // read-only mounts are checked as for the caller.
  if (::chmod(("/proc/self/fd/" + std::to_string(target.fd)).c_str(), call.mode) != 0) return errno;
  return 0;
}

// One byte, and room for one descriptor beside it, over the channel.
struct ChannelMessage {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  ChannelMessage() {
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  ChannelMessage(const ChannelMessage&) = delete;
  ChannelMessage& operator=(const ChannelMessage&) = delete;
};

}  // namespace

void hand_over_listener(int channel, int listener) {
  ChannelMessage m;
  if (listener >= 0) {
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &listener, sizeof(int));
  } else {
    m.msg.msg_control = nullptr;
    m.msg.msg_controllen = 0;
  }
  while (::sendmsg(channel, &m.msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

int take_listener(int channel) {
  ChannelMessage m;
  ssize_t n;
  while ((n = ::recvmsg(channel, &m.msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c; c = CMSG_NXTHDR(&m.msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) continue;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return fd;
  }
  return -1;
}

void answer_mode_change(int listener) {
  seccomp_notif* req = nullptr;
  seccomp_notif_resp* resp = nullptr;
  if (::seccomp_notify_alloc(&req, &resp) != 0) return;
  struct Free {
    seccomp_notif* req;
    seccomp_notif_resp* resp;
    ~Free() { ::seccomp_notify_free(req, resp); }
  } owner{req, resp};
  // Nothing to answer when the caller went away meanwhile.
  if (::seccomp_notify_receive(listener, req) != 0) return;
  int error = change_mode(listener, *req);
  resp->id = req->id;
  resp->val = 0;
  resp->error = error ? -error : 0;
  resp->flags = 0;
  (void)::seccomp_notify_respond(listener, resp);
}

}  // namespace pellakin::sandbox_exec
