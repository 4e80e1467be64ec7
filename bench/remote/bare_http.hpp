// The least an HTTP server can do at one connection: blocking calls on one thread,
// each request's head and body read and a fixed 200 reply sent on the kept-alive connection. The
// floor server runs it as it is; the bench server runs it with one audit row committed before
// each reply, the ceiling of any server that follows the remote Parts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace bare_http {

// `{"ok":true}` and spaces up to `length` bytes: still one JSON value, as long as the reply the
// measured command gets, whose bytes every server must send.
inline std::string build_reply(size_t length) {
  std::string body = "{\"ok\":true}";
  if (length > body.size()) body.append(length - body.size(), ' ');
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The body's length from a request head, 0 when it names none.
inline size_t content_length(std::string_view head) {
  constexpr std::string_view name = "\r\ncontent-length:";
  for (size_t at = 0; at + name.size() <= head.size(); ++at) {
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char c = head[at + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (!same) continue;
    size_t from = at + name.size();
    while (from < head.size() && head[from] == ' ') ++from;
    size_t length = 0;
    std::from_chars(head.data() + from, head.data() + head.size(), length);
    return length;
  }
  return 0;
}

// Answers every whole request on `fd` with `reply`, `before_reply()` run first, until the peer
// closes.
template <class BeforeReply>
void serve(int fd, const std::string& reply, BeforeReply before_reply) {
  std::string in;
  char buffer[16384];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t whole = end + 4 + content_length(std::string_view(in).substr(0, end + 2));
      if (in.size() >= whole) {
        before_reply();
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
        in.erase(0, whole);
        continue;
      }
    }
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    in.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
}

// A listening socket on 127.0.0.1 at a free port, or -1; `port` is set to the port.
inline int listen_on_loopback(int& port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 128) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// Serves the connections `listener` accepts one after another on this thread, for good: these
// servers are measured at one connection.
template <class BeforeReply>
[[noreturn]] void accept_each(int listener, const std::string& reply, BeforeReply before_reply) {
  int on = 1;
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    serve(fd, reply, before_reply);
  }
}

}  // namespace bare_http
