#include "engine/src/sandbox/exec/namespace_heir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellakin::sandbox_exec {

namespace {

// The namespace handed on `channel`, or -1 at its end.
int receive(int channel) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

[[noreturn]] void be_heir(int channel, int keeper) {
  // Only the channel and the keeper's descriptor stay: a pipe of the caller's held here would
  // keep its reader waiting for the end of the program's output.
  // Each above the two places first: a caller that left 0 or 1 closed gave one of them.
  const int c = ::fcntl(channel, F_DUPFD, 3), k = ::fcntl(keeper, F_DUPFD, 3);
  if (c < 0 || k < 0 || ::dup2(c, 0) < 0 || ::dup2(k, 1) < 0) ::_exit(0);
  if (::syscall(SYS_close_range, 2u, ~0u, 0u) != 0)
    for (int fd = 2; fd < 65536; ++fd) ::close(fd);
  (void)::setpgid(0, 0);
  for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGWINCH}) ::signal(sig, SIG_IGN);
  const int mounts = receive(0);
  ::close(0);
  if (mounts < 0) ::_exit(0);
  pollfd ended{1, POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
  // The mounts go here, their overlays' syncs with them.
  ::_exit(0);
}

}  // namespace

int start_namespace_heir() {
  const int keeper = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0u));
  if (keeper < 0) return -1;
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
    ::close(keeper);
    return -1;
  }
  const pid_t heir = ::fork();
  if (heir == 0) {
    ::close(channel[0]);
    be_heir(channel[1], keeper);
  }
  ::close(keeper);
  ::close(channel[1]);
  if (heir < 0) {
    ::close(channel[0]);
    return -1;
  }
  return channel[0];
}

void hand_to_heir(int channel) {
  if (channel < 0) return;
  const int own = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (own >= 0) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &own, sizeof own);
    while (::sendmsg(channel, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::close(own);
  }
  ::close(channel);
}

}  // namespace pellakin::sandbox_exec
