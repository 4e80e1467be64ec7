#pragma once
// A loopback port nothing listens on right now, for a test to hand to a server it starts.
// Taken below the system's range for outgoing connections: a port from that range is soon reused
// as the local end of other tests' connections, and the server's bind then fails. And a socket of
// the test's own listening on 127.0.0.1, for a scripted server or for a port held taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace pellakin::testing {

// 127.0.0.1:`port`, to bind or connect to.
inline sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// The loopback port a socket bound to `port` gets (the system's pick for 0); 0 when it cannot bind.
inline uint16_t bound_loopback_port(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback_address(port);
  socklen_t len = sizeof a;
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

// A socket listening on 127.0.0.1 at `port` (0: one the system picks), and the port it has. The
// descriptor is -1 when the port cannot be bound (one that is taken) or listened on; the caller
// closes it.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};
inline LoopbackListener listen_on_loopback(uint16_t port = 0, int backlog = 16) {
  LoopbackListener out;
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(out.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback_address(port);
  socklen_t len = sizeof a;
  if (::bind(out.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(out.fd, backlog) != 0 ||
      ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(out.fd);
    out.fd = -1;
    return out;
  }
  out.port = ntohs(a.sin_port);
  return out;
}

inline uint16_t free_loopback_port() {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low > 11000) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> below(10000, low - 1);
    for (int tries = 0; tries < 200; ++tries)
      if (uint16_t port = bound_loopback_port(static_cast<uint16_t>(below(pick)))) return port;
  }
  return bound_loopback_port(0);  // the system's pick, from its own range
}

}  // namespace pellakin::testing
