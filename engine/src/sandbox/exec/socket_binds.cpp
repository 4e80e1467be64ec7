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

#include "base/fs/fd.hpp"
#include "engine/src/sandbox/exec/bound_ports.hpp"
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

// `take` (a bind or listen of `socket`, of `domain`, that leaves the port to the kernel) made
// while a socket of this process's holds each refused port that is free, so that the kernel picks
// none of them: 0 or the errno.
template <typename Take>
int with_refused_ports_held(int socket, int domain, Take take) {
  if (refused_ports().empty() || (domain != AF_INET && domain != AF_INET6)) return take();
  int type = 0, protocol = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return errno;
  size = sizeof protocol;
  if (::getsockopt(socket, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0) return errno;
  std::vector<UniqueFd> held;
  for (const uint16_t port : refused_ports()) {
    // An IPv6 hold covers IPv4 too; where IPv4 has the port already, the IPv6 side alone.
    for (const int v6_only : {0, 1}) {
      UniqueFd hold(::socket(domain, type | SOCK_CLOEXEC, protocol));
      if (!hold) return errno;
      sockaddr_storage any{};
      socklen_t length = sizeof(sockaddr_in);
      if (domain == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(any);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
      } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(any);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        length = sizeof a;
        (void)::setsockopt(hold.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
      }
      if (::bind(hold.get(), reinterpret_cast<const sockaddr*>(&any), length) == 0) {
        held.push_back(std::move(hold));
        break;
      }
      if (domain == AF_INET) break;
    }
  }
  return take();
}

}  // namespace

void refuse_listening_on(std::vector<uint16_t> ports) { refused_ports() = std::move(ports); }

bool refuses_listening() { return !refused_ports().empty(); }

int listen_off_refused_ports(int socket, int backlog) {
  int domain = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return errno;
  auto listen = [&] { return ::listen(socket, backlog) == 0 ? 0 : errno; };
  sockaddr_storage own{};
  size = sizeof own;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &size) != 0) return errno;
  // Bound already: its port was checked at its bind. Noted again: a bound TCP socket is in no
  // list of /proc/net until it listens, so the record's trim may have let it go.
  if (inet_port(domain, own, size) != 0) {
    const int e = listen();
    if (e == 0) note_bound_port(socket);
    return e;
  }
  const int e = with_refused_ports_held(socket, domain, listen);
  if (e == 0) note_bound_port(socket);
  return e;
}

int bind_unnamed(int socket, int domain, const sockaddr_storage& address, socklen_t size, pid_t caller) {
  auto bind = [&] { return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), size) == 0 ? 0 : errno; };
  if (domain == AF_INET || domain == AF_INET6) {
    const uint16_t port = inet_port(domain, address, size);
    const auto& refused = refused_ports();
    if (port != 0 && std::find(refused.begin(), refused.end(), port) != refused.end()) return EADDRINUSE;
    const int e = port != 0 ? bind() : with_refused_ports_held(socket, domain, bind);
    if (e == 0) note_bound_port(socket);
    return e;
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
  return bind();
}

}  // namespace pellakin::sandbox_exec
