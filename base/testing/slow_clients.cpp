#include "base/testing/slow_clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pellakin::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

int connect_from(const std::string& from, uint16_t port, bool small_window) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && small_window) {
    int size = 4096;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in source{};
  source.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SlowClients::SlowClients(uint16_t port, std::vector<std::string> from, int per_address, std::string opening,
                         std::chrono::milliseconds every, std::size_t bytes, bool reading, bool again_on_reply)
    : bytes_(std::max<std::size_t>(bytes, 1)), reading_(reading), again_on_reply_(again_on_reply),
      opening_(std::move(opening)) {
  thread_ = std::thread([this, port, from = std::move(from), per_address, every] { run(port, from, per_address, every); });
}

SlowClients::~SlowClients() {
  stop_.store(true);
  thread_.join();
}

void SlowClients::run(uint16_t port, std::vector<std::string> from, int per_address, std::chrono::milliseconds every) {
  struct Slow {
    std::string from;
    int fd = -1;
    SteadyClock::time_point next;
  };
  std::vector<Slow> clients;
  for (const auto& address : from)
    for (int i = 0; i < per_address; ++i) clients.push_back({address});
  auto open = [&](Slow& c) {
    c.fd = connect_from(c.from, port, reading_);
    if (c.fd < 0) return;
    ++opened_;
    (void)::send(c.fd, opening_.data(), opening_.size(), MSG_NOSIGNAL);
    c.next = SteadyClock::now() + every;
  };
  auto end = [&](Slow& c) {
    ::close(c.fd);
    c.fd = -1;
    ++ended_;
  };
  for (auto& c : clients) open(c);
  std::vector<pollfd> polled;
  char scratch[4096];
  const std::string piece(bytes_, 'x');
  while (!stop_.load()) {
    polled.clear();
    // A negative fd is skipped; a reader reads only on its ticks.
    for (const auto& c : clients) polled.push_back({c.fd, static_cast<short>(reading_ ? 0 : POLLIN), 0});
    (void)::poll(polled.data(), polled.size(), 20);
    auto now = SteadyClock::now();
    for (std::size_t i = 0; i < clients.size() && !stop_.load(); ++i) {
      Slow& c = clients[i];
      if (c.fd < 0) {
        open(c);  // refused before: again
        continue;
      }
      if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        // A reply (a refusal) or the close: what is read is dropped; the end opens a new one.
        ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0 || again_on_reply_) {
          end(c);
          open(c);
          continue;
        }
      }
      if (now >= c.next) {
        bool gone = false;
        if (reading_) {
          ssize_t n = ::recv(c.fd, scratch, std::min(bytes_, sizeof scratch), MSG_DONTWAIT);
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        } else {
          gone = ::send(c.fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size());
        }
        if (gone) {
          end(c);
          open(c);
          continue;
        }
        c.next = now + every;
      }
    }
  }
  for (auto& c : clients)
    if (c.fd >= 0) ::close(c.fd);
}

}  // namespace pellakin::testing
