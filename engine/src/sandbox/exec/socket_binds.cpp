#include "engine/src/sandbox/exec/socket_binds.hpp"

#include <linux/landlock.h>
#include <linux/netlink.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/src/sandbox/exec/landlock_rules.hpp"

namespace pellakin::sandbox_exec {

namespace {

// This process may make a socket only beneath `folder` from now on: 0 or the errno. Nothing to
// do where the kernel has no Landlock.
int make_sockets_only_beneath(int folder) {
  if (landlock::abi() < 1) return 0;
  landlock::RulesetAttr attr{LANDLOCK_ACCESS_FS_MAKE_SOCK, 0, 0};
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) return errno;
  landlock_path_beneath_attr rule{LANDLOCK_ACCESS_FS_MAKE_SOCK, folder};
  int e = 0;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0 ||
      ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
    e = errno;
  ::close(ruleset);
  return e;
}

}  // namespace

int bind_beneath(int socket, const sockaddr* address, socklen_t size, int folder, int cwd, mode_t umask) {
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    ::umask(umask);
    if (::fchdir(cwd) != 0) ::_exit(errno);
    if (const int e = make_sockets_only_beneath(folder)) ::_exit(e == EINVAL || e == E2BIG ? EPERM : e);
    ::_exit(::bind(socket, address, size) == 0 ? 0 : errno);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return EPERM;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : EPERM;
}

int bind_unnamed(int socket, const sockaddr_storage& address, socklen_t size, pid_t caller) {
  const auto* any = reinterpret_cast<const sockaddr*>(&address);
  if (address.ss_family == AF_NETLINK && size >= sizeof(sockaddr_nl) && caller > 0) {
    sockaddr_nl own{};
    std::memcpy(&own, &address, sizeof own);
    if (own.nl_pid == 0) {
      own.nl_pid = static_cast<__u32>(caller);
      // Taken already (another socket of the caller's): the kernel's own pick, as for the caller.
      if (::bind(socket, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0) return 0;
    }
  }
  return ::bind(socket, any, size) == 0 ? 0 : errno;
}

}  // namespace pellakin::sandbox_exec
