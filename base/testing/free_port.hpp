#pragma once
// A loopback port nothing listens on right now, for a test to hand to a server it starts.
// Taken below the system's range for outgoing connections: a port from that range is soon reused
// as the local end of other tests' connections, and the server's bind then fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace pellakin::testing {

// The loopback port a socket bound to `port` gets (the system's pick for 0); 0 when it cannot bind.
inline uint16_t bound_loopback_port(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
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
