// Fuzzes the whole request loop over a real loopback connection: the input is sent as the
// client's bytes, and whatever comes back must be well-framed replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/async/strand.hpp"
#include "base/http/listener.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using namespace pellakin::http;
using namespace std::chrono_literals;
using pellakin::fuzzing::fuzz_check;

namespace {

struct Server {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  uint16_t port = 0;
  std::thread thread;

  Server() {
    auto opts = std::make_shared<ListenerOptions>();
    opts->limits.head_timeout = 200ms;
    opts->limits.idle_timeout = 200ms;
    opts->limits.io_timeout = 1s;
    opts->refusal = [](int status, std::string_view text) {
      return Reply{.status = static_cast<uint16_t>(status), .body = std::string(text)};
    };
    // Reads a Content-Length body like the real routes do and echoes it.
    opts->handler = [](Connection& conn, RequestHead& head) -> boost::asio::awaitable<bool> {
      std::string body;
      if (auto* len = head.header("content-length")) {
        auto n = parse_content_length(*len);
        if (!n || *n > (1u << 20)) {
          Reply bad{.status = 400, .body = "Bad Content-Length"};
          ReplyFacts facts{.close = true};
          co_await conn.write_reply(bad, facts);
          co_return false;
        }
        auto* expect = head.header("expect");
        auto deadline = Clock::now() + conn.limits().io_timeout;
        if (co_await conn.read_body(*n, deadline, body, expect && *expect == "100-continue") != ReadStatus::ok) {
          co_return false;
        }
      }
      auto* c = head.header("connection");
      bool close = c && *c == "close";
      // X-Method tells the check which replies carry no body.
      Reply reply{.status = 200, .headers = {{"X-Path", head.path}, {"X-Method", head.method}}, .body = body};
      ReplyFacts facts{.close = close, .head_request = head.method == "HEAD"};
      co_return co_await conn.write_reply(reply, facts) && !close;
    };
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    pellakin::async::spawn(io.get_executor(), accept_loop(std::move(acceptor), opts, io.get_executor()));
    thread = std::thread([this] { io.run(); });
  }
};

// Every reply: a status line, a head with Content-Length, and exactly that many body bytes (none
// after the handler's HEAD replies; a refusal's body may be cut short where the server closed).
void check_replies(std::string_view out) {
  while (!out.empty()) {
    fuzz_check(out.starts_with("HTTP/1.1 "));
    std::size_t end = out.find("\r\n\r\n");
    fuzz_check(end != std::string_view::npos);
    std::string_view head = out.substr(0, end);
    out.remove_prefix(end + 4);
    if (head == "HTTP/1.1 100 Continue") continue;
    std::size_t pos = head.find("\r\nContent-Length: ");
    fuzz_check(pos != std::string_view::npos);
    std::size_t len = std::strtoul(std::string(head.substr(pos + 18)).c_str(), nullptr, 10);
    std::string_view fields = head.substr(head.find("\r\n"));
    if ((std::string(fields) + "\r\n").find("\r\nX-Method: HEAD\r\n") != std::string::npos) continue;
    if (out.size() < len) return;
    out.remove_prefix(len);
  }
}

}  // namespace

PELLAKIN_FUZZ_TARGET(http_connection) {
  static Server* server = new Server();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  std::thread sender([fd, data, size] {
    std::size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  sender.join();
  ::close(fd);
  check_replies(out);
  return 0;
}
