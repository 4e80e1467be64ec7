#include "engine/src/sandbox/exec/socket_binds.hpp"

#include <linux/landlock.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "engine/src/sandbox/exec/landlock_rules.hpp"

namespace pellakin::sandbox_exec {

namespace {

// This process may make a socket only beneath `folder` from now on: 0 or the errno.
int make_sockets_only_beneath(int folder) {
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

// The bind made in a process of its own, with `umask`, from the folder `from`, once `limit` (0
// or an errno) held: the bind's 0 or errno.
template <typename Limit>
int bind_in_own_process(int socket, const sockaddr* address, socklen_t size, int from, mode_t umask, Limit limit) {
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    ::umask(umask);
    if (::fchdir(from) != 0) ::_exit(errno);
    if (const int e = limit()) ::_exit(e == EINVAL || e == E2BIG ? EPERM : e);
    ::_exit(::bind(socket, address, size) == 0 ? 0 : errno);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return EPERM;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : EPERM;
}

}  // namespace

bool binds_beneath() { return landlock::abi() >= 1; }

int bind_beneath(int socket, const sockaddr* address, socklen_t size, int folder, int cwd, mode_t umask) {
  if (!binds_beneath()) return EOPNOTSUPP;
  return bind_in_own_process(socket, address, size, cwd, umask, [folder] { return make_sockets_only_beneath(folder); });
}

int bind_in(int socket, int folder, std::string_view name, mode_t umask) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.empty() || name.find('/') != std::string_view::npos) return EINVAL;
  if (name.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, name.data(), name.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  return bind_in_own_process(socket, reinterpret_cast<const sockaddr*>(&address), size, folder, umask, [] { return 0; });
}

namespace {

std::vector<uint16_t>& refused_ports() {
  static std::vector<uint16_t> ports;
  return ports;
}

// The port a bind of an IPv4 or IPv6 socket (`domain`) would take, read as the kernel reads it:
// an IPv4 socket takes an AF_UNSPEC address as its wildcard, an IPv6 one an address without its
// scope id (SIN6_LEN_RFC2133, 24 bytes). 0 for another family's.
uint16_t inet_port(int domain, const sockaddr_storage& address, socklen_t size) {
  if (domain == AF_INET && (address.ss_family == AF_INET || address.ss_family == AF_UNSPEC) &&
      size >= sizeof(sockaddr_in))
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (domain == AF_INET6 && address.ss_family == AF_INET6 && size >= offsetof(sockaddr_in6, sin6_scope_id))
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

}  // namespace

void refuse_listening_on(std::vector<uint16_t> ports) { refused_ports() = std::move(ports); }

int bind_unnamed(int socket, int domain, const sockaddr_storage& address, socklen_t size, pid_t caller) {
  if (const uint16_t port = inet_port(domain, address, size); port != 0) {
    const auto& refused = refused_ports();
    if (std::find(refused.begin(), refused.end(), port) != refused.end()) return EADDRINUSE;
  }
  if (address.ss_family == AF_NETLINK && size >= sizeof(sockaddr_nl) && caller > 0) {
    sockaddr_nl own{};
    std::memcpy(&own, &address, sizeof own);
    if (own.nl_pid == 0) {
      own.nl_pid = static_cast<__u32>(caller);
      // Taken already (another socket of the caller's): the kernel's own pick, as for the caller.
      if (::bind(socket, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0) return 0;
    }
  }
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), size) == 0 ? 0 : errno;
}

}  // namespace pellakin::sandbox_exec
