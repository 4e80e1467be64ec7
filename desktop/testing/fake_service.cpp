#include "desktop/testing/fake_service.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace pellakin::desktop::testing {

std::string head_value(std::string_view head, std::string_view name) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string lowered = lower(head);
  const auto at = lowered.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return {};
  auto start = at + name.size() + 3;
  const auto end = head.find("\r\n", start);
  while (start < head.size() && start < end && (head[start] == ' ' || head[start] == '\t')) ++start;
  return std::string(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

FakeService::FakeService(Route route) : route_(std::move(route)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(fd_, 32);
  acceptor_ = std::thread([this] {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mutex_);
      open_.push_back(c);
      threads_.emplace_back([this, c] { serve_one(c); });
    }
  });
}

FakeService::~FakeService() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int c : open_) ::shutdown(c, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int c : open_) ::close(c);
}

std::vector<FakeRequest> FakeService::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string FakeService::answer(int status, const std::string& content_type, const std::string& body,
                                const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
         body;
}

namespace {
constexpr std::string_view kThenSilent = "\x01then-silent\x01";
}

std::string FakeService::then_silent(const std::string& raw) { return std::string(kThenSilent) + raw; }

namespace {
// Followed by "PIECE,PAUSE_MS" and this mark again.
constexpr std::string_view kTrickled = "\x01trickled\x01";
}

std::string FakeService::trickled(const std::string& raw, std::size_t piece, int pause_ms) {
  return std::string(kTrickled) + std::to_string(piece) + "," + std::to_string(pause_ms) + "\x01" + raw;
}

void FakeService::serve_one(int c) {
  std::string in;
  char buf[8192];
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  while (true) {
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = in.substr(0, head_end);
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      auto cl = lower.find("content-length:");
      if (cl != std::string::npos) want = std::stoul(head.substr(cl + 15));
    }
    if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  FakeRequest request;
  request.head = in.substr(0, head_end);
  request.body = in.substr(head_end + 4, want);
  auto sp1 = request.head.find(' ');
  auto sp2 = request.head.find(' ', sp1 + 1);
  request.method = request.head.substr(0, sp1);
  request.target = request.head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  auto raw = route_(request);
  if (!raw) {
    while (::read(c, buf, sizeof buf) > 0) {
    }
    return;
  }
  std::string_view rest = *raw;
  const bool silent_after = rest.starts_with(kThenSilent);
  if (silent_after) rest.remove_prefix(kThenSilent.size());
  std::size_t piece = rest.size();
  int pause_ms = 0;
  if (rest.starts_with(kTrickled)) {
    rest.remove_prefix(kTrickled.size());
    const auto end = rest.find('\x01');
    const std::string spec(rest.substr(0, end));
    piece = std::max<std::size_t>(1, std::stoul(spec));
    pause_ms = std::stoi(spec.substr(spec.find(',') + 1));
    rest.remove_prefix(end + 1);
  }
  while (!rest.empty()) {
    ssize_t n = ::send(c, rest.data(), std::min(piece, rest.size()), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
    if (pause_ms > 0 && !rest.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  if (!silent_after) ::shutdown(c, SHUT_WR);
  while (::read(c, buf, sizeof buf) > 0) {
  }
}

}  // namespace pellakin::desktop::testing
