#include "base/testing/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace pellakin::testing {

HttpClient::HttpClient(uint16_t port, int timeout_s) : HttpClient(port, timeout_s, nullptr) {}

HttpClient::HttpClient(uint16_t port, int timeout_s, const char* from_address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{.tv_sec = timeout_s, .tv_usec = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (from_address) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from_address, &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

HttpClient::~HttpClient() { ::close(fd_); }

void HttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HttpClient::close_sending() { ::shutdown(fd_, SHUT_WR); }

std::string HttpClient::read_to_end(std::chrono::seconds limit) {
  std::string out = std::exchange(pending_, "");
  char buf[65536];
  closed_by_peer_ = false;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_by_peer_ = n == 0 || errno == ECONNRESET;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string HttpClient::read_reply(bool head_only) {
  while (true) {
    auto end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto pos = pending_.find("\r\nContent-Length: ");
      std::size_t len = pos < end && !head_only ? std::stoul(pending_.substr(pos + 18)) : 0;
      if (pending_.size() >= end + 4 + len) {
        std::string reply = pending_.substr(0, end + 4 + len);
        pending_.erase(0, end + 4 + len);
        return reply;
      }
    }
    if (!fill()) return std::exchange(pending_, "");
  }
}

std::string HttpClient::read_until(std::string_view marker) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pending_.find(marker) == std::string::npos && std::chrono::steady_clock::now() < until) {
    if (!fill()) break;
  }
  return pending_;
}

bool HttpClient::fill() {
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string http_exchange(uint16_t port, std::string_view request) {
  HttpClient client(port, 60);
  if (!client.connected()) return "";
  client.send(request);
  client.close_sending();
  return client.read_to_end(std::chrono::minutes(5));
}

int status_of(std::string_view reply) {
  return reply.size() >= 12 && reply.starts_with("HTTP/1.1 ") ? std::stoi(std::string(reply.substr(9, 3))) : 0;
}

std::string body_of(std::string_view reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string() : std::string(reply.substr(end + 4));
}

bool has_header(std::string_view reply, std::string_view line) {
  auto end = reply.find("\r\n\r\n");
  return reply.substr(0, end + 2).find(std::string("\r\n") + std::string(line) + "\r\n") != std::string_view::npos;
}

std::string request(std::string_view method, std::string_view path, std::string_view extra, std::string_view body,
                    bool with_length) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += extra;
  if (with_length && (!body.empty() || method == "POST")) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace pellakin::testing
