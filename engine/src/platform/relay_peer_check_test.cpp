// Who holds a loopback connection and whether it descends from a given process: lsof's listing
// of real sockets, and /proc's parent links.
#include "engine/src/platform/relay_peer_check.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/process/proc_info.hpp"
#include "base/process/process.hpp"
#include "base/testing/free_port.hpp"

namespace pellakin::platform {
namespace {

TEST(RelayPeerCheck, HoldersAreTheClientEndsOfTheConnection) {
  std::string listing =
      "p100\nf3\nn127.0.0.1:5000->127.0.0.1:6000\r\n"
      "p200\nf4\nn127.0.0.1:6000->127.0.0.1:5000\n"  // the relay's own end
      "p+300\nn127.0.0.1:5000->127.0.0.1:6000\n"
      "px\nn127.0.0.1:5000->127.0.0.1:6000\n";  // no pid to hold it
  EXPECT_EQ(lsof_socket_holders(listing, 5000, 6000), (std::vector<uint32_t>{100, 300}));
  EXPECT_TRUE(lsof_socket_holders("", 5000, 6000).empty());
  EXPECT_EQ(process::parent_pid_from_stat("42 (a) b) (c) S 17 42 42 0"), 17u);
  EXPECT_FALSE(process::parent_pid_from_stat("42 no parens").has_value());
  EXPECT_EQ(process::parent_pid(static_cast<uint32_t>(::getpid())), static_cast<uint32_t>(::getppid()));
}

// A listener and a connected client, both in this process.
struct LoopbackPair {
  int listener = -1, client = -1, server = -1;
  uint16_t relay_port = 0, peer_port = 0;
  LoopbackPair() {
    const auto bound = pellakin::testing::listen_on_loopback(0, 4);
    listener = bound.fd;
    relay_port = bound.port;
    sockaddr_in addr = pellakin::testing::loopback_address(relay_port);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
    peer_port = ntohs(mine.sin_port);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server}) ::close(fd);
  }
};

TEST(RelayPeerCheck, PassesOnlyForTheHoldersAncestors) {
  LoopbackPair pair;
  ASSERT_NE(pair.server, -1);
  auto self = static_cast<uint32_t>(::getpid());
  EXPECT_TRUE(relay_peer_check(self, pair.peer_port, pair.relay_port));
  EXPECT_TRUE(relay_peer_check(static_cast<uint32_t>(::getppid()), pair.peer_port, pair.relay_port));
  // A process beside this one is no ancestor.
  auto sibling = process::Command("/bin/sleep").arg("30").spawn();
  ASSERT_TRUE(sibling.has_value());
  EXPECT_FALSE(relay_peer_check(static_cast<uint32_t>(sibling->pid()), pair.peer_port, pair.relay_port));
  // A connection that does not exist has no holder.
  EXPECT_FALSE(relay_peer_check(self, pair.peer_port, 1));
}

}  // namespace
}  // namespace pellakin::platform
