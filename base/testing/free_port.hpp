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

inline bool loopback_port_binds(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

inline uint16_t free_loopback_port() {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low > 11000) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> below(10000, low - 1);
    for (int tries = 0; tries < 200; ++tries) {
      auto port = static_cast<uint16_t>(below(pick));
      if (loopback_port_binds(port)) return port;
    }
  }
  // The system's pick, from its own range.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace pellakin::testing
