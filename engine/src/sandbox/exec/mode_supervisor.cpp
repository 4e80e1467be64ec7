#include "engine/src/sandbox/exec/mode_supervisor.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <seccomp.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/src/sandbox/exec/caller_paths.hpp"
#include "engine/src/sandbox/exec/confine.hpp"
#include "engine/src/sandbox/exec/metadata_calls.hpp"
#include "engine/src/sandbox/exec/own_namespaces.hpp"
#include "engine/src/sandbox/exec/refused_writes.hpp"
#include "engine/src/sandbox/exec/second_names.hpp"

namespace pellakin::sandbox_exec {

namespace {

// The listener's flag for synchronous wake-ups, newer than the system headers.
constexpr unsigned long kNotifSetFlags = SECCOMP_IOW(4, __u64);
constexpr unsigned long kSyncWakeUp = 1;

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

// The file the call names, found as the caller would find it and opened without reading or
// writing; -errno when it cannot be found.
int open_target(const Caller& caller, const Call& call, const std::string& path) {
  if (call.by_fd || (path.empty() && (call.flags & AT_EMPTY_PATH))) {
    CallerReach reach;
    if (!call.by_fd && call.fd == AT_FDCWD) return ::openat(caller.proc.get(), "cwd", O_PATH | O_CLOEXEC);
    int fd = ::openat(caller.proc.get(), ("fd/" + std::to_string(call.fd)).c_str(), O_PATH | O_CLOEXEC);
    return fd >= 0 ? fd : -EBADF;
  }
  PathEnd end;
  return open_path_end(caller, call.fd, path, (call.flags & AT_SYMLINK_NOFOLLOW) != 0, end);
}

// A set-id bit refused on what `target` names, recorded: the run reads only "Operation not
// permitted" (root's `tar -xp` of an archive with such modes ends with status 2).
int refuse_set_id(int target) {
  note_kept(Refused::set_id_kept, path_of(target));
  return EPERM;
}

// Carries the call out when it sets set-group-id on a folder, or sets no set-id bit at all
// (second_names.hpp): 0 or the errno to answer. Set-user-id is refused on anything, and
// set-group-id on anything but a folder.
int change_mode(int listener, const seccomp_notif& req) {
  Call call;
  if (req.data.arch != ::seccomp_arch_native() || !read_call(req.data, call)) return EPERM;
  if (call.flags & ~static_cast<unsigned>(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return (call.mode & S_ISUID) ? EPERM : EINVAL;
  auto caller = find_caller(listener, req);
  if (!caller) return EPERM;
  if (!(call.mode & (S_ISUID | S_ISGID))) {
    MetadataChange change;
    change.by_fd = call.by_fd;
    change.fd = call.fd;
    change.path = call.path;
    change.flags = call.flags;
    change.mode = call.mode;
    return answer_metadata_change(listener, req, *caller, change);
  }
  std::string path;
  if (!call.by_fd && !read_caller_path(listener, req, *caller, call.path, path)) return EPERM;

  const int found = open_target(*caller, call, path);
  if (found < 0) return -found;
  UniqueFd target(found);
  struct stat st {};
  struct statfs fs {};
  if (::fstat(target.get(), &st) != 0 || ::fstatfs(target.get(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC) return EPERM;
  if ((call.mode & S_ISUID) || !S_ISDIR(st.st_mode)) return refuse_set_id(target.get());
  if (takes_rights_from_users_git(target.get(), st, call.mode)) return EPERM;
  // The change itself, on the folder found, with the caller's ids: ownership, groups and
  // read-only mounts are checked as for the caller.
  if (::chmod(("/proc/self/fd/" + std::to_string(target.get())).c_str(), call.mode) != 0) return errno;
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
    // The caller waits for every answer: woken on this process's processor, the answer comes
    // without a trip through the scheduler (a kernel without the flag answers as before).
    (void)::ioctl(fd, kNotifSetFlags, kSyncWakeUp);
    return fd;
  }
  return -1;
}

void answer_call(int listener) {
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
  const int nr = req->data.nr;
  int error = is_write_call(nr)       ? answer_write_call(listener, *req)
              : is_metadata_call(nr)  ? answer_metadata_call(listener, *req)
              : is_namespace_call(nr) ? answer_namespace_call(listener, *req)
                                      : change_mode(listener, *req);
  if (error == kAnswered) return;
  resp->id = req->id;
  resp->val = 0;
  resp->error = error > 0 ? -error : 0;
  resp->flags = error == kLetThrough ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
  (void)::seccomp_notify_respond(listener, resp);
}

}  // namespace pellakin::sandbox_exec
