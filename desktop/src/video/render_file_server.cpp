#include "desktop/src/video/render_file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/core/random.hpp"
#include "base/crypto/compare.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop::video {
namespace {

constexpr std::string_view kRenderNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::size_t kRenderPiece = 8192;
// Connections served at once; a flood beyond it waits in the backlog.
constexpr int kRenderMaxConnections = 64;
constexpr std::size_t kRenderMaxHeaders = 100;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to and including the next line feed, at most `limit` bytes; false on failure or end.
class RenderRequestReader {
 public:
  explicit RenderRequestReader(int fd) : fd_(fd) {}
  bool line(std::string& out, bool& ended) {
    out.clear();
    ended = false;
    for (;;) {
      if (at_ == have_) {
        ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
          ended = true;
          return !out.empty();
        }
        at_ = 0;
        have_ = static_cast<std::size_t>(n);
      }
      char c = buf_[at_++];
      out.push_back(c);
      if (c == '\n') return true;
      // A line longer than the whole buffer is no request of our renderer's.
      if (out.size() > sizeof buf_) return false;
    }
  }

 private:
  int fd_;
  char buf_[kRenderPiece];
  std::size_t at_ = 0, have_ = 0;
};

const char* status_reason(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

bool has_header(const LoopbackAnswer& answer, std::string_view name) {
  for (const auto& [key, value] : answer.headers)
    if (text::ascii_lower(key) == text::ascii_lower(name)) return true;
  return false;
}

void send_answer(int fd, const LoopbackAnswer& answer) {
  UniqueFd file;
  uint64_t size = answer.body.size();
  if (answer.file) {
    file = UniqueFd(::open(answer.file->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!file || ::fstat(file.get(), &st) != 0) return (void)send_all(fd, kRenderNotFound);
    size = static_cast<uint64_t>(st.st_size);
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, status_reason(answer.status));
  for (const auto& [key, value] : answer.headers) head += fmt::format("{}: {}\r\n", key, value);
  if (!has_header(answer, "Content-Length")) head += fmt::format("Content-Length: {}\r\n", size);
  head += "Connection: close\r\n\r\n";
  if (!send_all(fd, head)) return;
  if (!file) return (void)send_all(fd, answer.body);
  char piece[kRenderPiece];
  for (;;) {
    ssize_t n = ::read(file.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !send_all(fd, std::string_view(piece, static_cast<std::size_t>(n)))) return;
  }
}

void file_server_reply(UniqueFd conn, const std::string& token, const LoopbackHandler& handler) {
  timeval tv{20, 0};
  (void)::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  RenderRequestReader reader(conn.get());
  std::string request_line, header;
  bool ended = false;
  if (!reader.line(request_line, ended) || !text::is_valid_utf8(request_line)) return;
  LoopbackRequest request;
  while (!ended && reader.line(header, ended) && header.size() > 2) {
    if (request.headers.size() >= kRenderMaxHeaders) return;
    const auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(std::string(text::trim_ascii(std::string_view(header).substr(0, colon))),
                                 std::string(text::trim_ascii(std::string_view(header).substr(colon + 1))));
  }
  std::vector<std::string> words;
  for (std::size_t i = 0; i < request_line.size();) {
    while (i < request_line.size() && std::isspace(static_cast<unsigned char>(request_line[i]))) ++i;
    std::size_t start = i;
    while (i < request_line.size() && !std::isspace(static_cast<unsigned char>(request_line[i]))) ++i;
    if (i > start) words.push_back(request_line.substr(start, i - start));
  }
  auto not_found = [&] { (void)send_all(conn.get(), kRenderNotFound); };
  if (words.size() < 2 || words[0] != "GET" || !words[1].starts_with('/')) return not_found();
  const std::string_view target = std::string_view(words[1]).substr(1);
  const auto slash = target.find('/');
  if (slash == std::string_view::npos || !crypto::constant_time_eq(target.substr(0, slash), token)) return not_found();
  request.path = std::string(target.substr(slash + 1));
  send_answer(conn.get(), handler(request));
}

// The connections being answered; one that ends wakes a listener waiting for a free place.
struct RenderBusy {
  std::atomic<int> count{0};
  UniqueFd freed{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void leave() {
    if (count.fetch_sub(1) == kRenderMaxConnections && freed) {
      const uint64_t one = 1;
      (void)!::write(freed.get(), &one, sizeof one);
    }
  }
};

// Until the stop, or until `fd` is readable (-1: the stop only). Without an eventfd for the stop
// the wait ends every 25 ms to look at its flag.
void wait_for(const ServerStop& stop, int fd) {
  pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  const int timeout_ms = stop.fd() < 0 ? 25 : -1;
  while (!stop.raised() && ::poll(fds, 2, timeout_ms) < 0 && errno == EINTR) {
  }
}

void file_server_accept_loop(UniqueFd listener, std::string token, std::shared_ptr<const LoopbackHandler> handler,
                             std::shared_ptr<ServerStop> stop) {
  auto busy = std::make_shared<RenderBusy>();
  while (!stop->raised()) {
    if (busy->count.load() >= kRenderMaxConnections) {
      uint64_t drained = 0;
      if (busy->freed) (void)!::read(busy->freed.get(), &drained, sizeof drained);
      if (busy->count.load() >= kRenderMaxConnections) wait_for(*stop, busy->freed ? busy->freed.get() : -1);
      continue;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_for(*stop, listener.get());
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    UniqueFd conn(fd);
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      conn.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    busy->count.fetch_add(1);
    try {
      std::thread([conn = std::move(conn), token, handler, busy]() mutable {
        pthread_setname_np(pthread_self(), "loopback-file");
        file_server_reply(std::move(conn), token, *handler);
        busy->leave();
      }).detach();
    } catch (...) {
      busy->leave();
    }
  }
}

}  // namespace

ServerStop::ServerStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServerStop::~ServerStop() {
  if (fd_ >= 0) ::close(fd_);
}

void ServerStop::raise() {
  if (raised_.exchange(true) || fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

std::string new_render_token() { return uuid_v4_simple() + uuid_v4_simple(); }

Result<FileServerHandle> loopback_file_server(LoopbackHandler handler) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return failf("could not serve the files ({})", fs::errno_text(errno));
  int one = 1;
  (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 128) != 0)
    return failf("could not serve the files ({})", fs::errno_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(fs::errno_text(errno));
  const uint16_t port = ntohs(addr.sin_port);
  auto token = new_render_token();
  auto stop = std::make_shared<ServerStop>();
  auto shared_handler = std::make_shared<const LoopbackHandler>(std::move(handler));
  try {
    std::thread([listener = std::move(listener), token, shared_handler, stop]() mutable {
      pthread_setname_np(pthread_self(), "loopback-files");
      file_server_accept_loop(std::move(listener), std::move(token), std::move(shared_handler), std::move(stop));
    }).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return FileServerHandle(std::move(token), std::move(stop), port);
}

Result<FileServerHandle> render_file_server(RenderFileTable files) {
  return loopback_file_server([files = std::move(files)](const LoopbackRequest& request) {
    LoopbackAnswer answer;
    const auto it = files.find(request.path);
    if (it == files.end()) return answer;
    answer.status = 200;
    answer.headers = {{"Content-Type", "application/octet-stream"}};
    answer.file = it->second;
    return answer;
  });
}

}  // namespace pellakin::desktop::video
