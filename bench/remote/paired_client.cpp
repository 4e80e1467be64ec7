// One connection to each server, the same `POST /rpc` to all, in turns: a block of calls to the
// first, then to the next, and round again until the time is up. Each server is measured in the
// same moments as the others, so a slow second of the machine slows them all alike and their
// ratios hold, where separate runs of a second each can differ by twice. Prints, for each server
// in the order given, "name typical_us p50_us p99_us calls": the typical call is the median of its
// blocks' mean calls, which a rare stall of the machine in one block leaves as it is, and the
// percentiles are of every timed call.
//
//   remote_paired_client SECONDS TOKEN BODY NAME=PORT...
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bare_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Long enough that each server's thread and caches are warm for most of a block, short enough
// that the machine's moments are shared: a few milliseconds.
constexpr int block_calls = 100;
constexpr int warm_up_calls = 300;

struct Server {
  std::string name;
  int fd = -1;
  std::string request;
  std::vector<double> micros;
  std::vector<double> block_means;
};

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One call and its whole reply; false, with a message, unless the reply is a 200.
bool call(Server& server, std::string& in) {
  if (send(server.fd, server.request.data(), server.request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(server.request.size())) {
    std::fprintf(stderr, "%s: the request could not be sent\n", server.name.c_str());
    return false;
  }
  in.clear();
  size_t whole = 0;
  char buffer[65536];
  for (;;) {
    ssize_t got = recv(server.fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      std::fprintf(stderr, "%s: the connection closed\n", server.name.c_str());
      return false;
    }
    in.append(buffer, static_cast<size_t>(got));
    if (whole == 0) {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (!in.starts_with("HTTP/1.1 200 ")) {
        std::fprintf(stderr, "%s answered: %s\n", server.name.c_str(), in.substr(0, in.find("\r\n")).c_str());
        return false;
      }
      whole = end + 4 + bare_http::content_length(std::string_view(in).substr(0, end + 2));
    }
    if (in.size() >= whole) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: remote_paired_client SECONDS TOKEN BODY NAME=PORT...\n");
    return 2;
  }
  double seconds = std::atof(argv[1]);
  std::string token = argv[2];
  std::string body = argv[3];
  std::vector<Server> servers;
  for (int i = 4; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) {
      std::fprintf(stderr, "not NAME=PORT: %s\n", argv[i]);
      return 2;
    }
    Server server;
    server.name = arg.substr(0, eq);
    server.fd = connect_to(std::atoi(argv[i] + eq + 1));
    if (server.fd < 0) {
      std::fprintf(stderr, "%s: no server at port %s\n", server.name.c_str(), argv[i] + eq + 1);
      return 1;
    }
    server.request = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
                     token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    servers.push_back(std::move(server));
  }
  std::string in;
  for (Server& server : servers) {
    for (int i = 0; i < warm_up_calls; ++i) {
      if (!call(server, in)) return 1;
    }
  }
  auto started = Clock::now();
  while (Clock::now() - started < std::chrono::duration<double>(seconds)) {
    for (Server& server : servers) {
      double block = 0;
      for (int i = 0; i < block_calls; ++i) {
        auto sent = Clock::now();
        if (!call(server, in)) return 1;
        server.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        block += server.micros.back();
      }
      server.block_means.push_back(block / block_calls);
    }
  }
  for (Server& server : servers) {
    auto at = [](std::vector<double>& values, double q) {
      std::sort(values.begin(), values.end());
      return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
    };
    double typical = at(server.block_means, 0.5);
    std::printf("%s %.2f %.1f %.1f %zu\n", server.name.c_str(), typical, at(server.micros, 0.5), at(server.micros, 0.99),
                server.micros.size());
  }
  return 0;
}
