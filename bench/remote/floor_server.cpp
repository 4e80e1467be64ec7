// The floor of the one-connection figures: an HTTP server that does no work at all. It reads each
// request's head and body and answers a fixed 200 reply on the kept-alive connection, a thread
// per connection and blocking calls, so what wrk measures against it is the loopback round trip
// and wrk's own time, which every server in run.sh pays as well. Its body is as long as the
// first argument says (at least `{"ok":true}`): the length of the reply the measured command
// gets, whose bytes every server must send. It prints its port and serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string reply;

// `{"ok":true}` and spaces up to `length` bytes: still one JSON value.
std::string build_reply(size_t length) {
  std::string body = "{\"ok\":true}";
  if (length > body.size()) body.append(length - body.size(), ' ');
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The body's length from a request head, 0 when it names none.
size_t content_length(std::string_view head) {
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

void serve(int fd) {
  std::string in;
  char buffer[16384];
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t whole = end + 4 + content_length(std::string_view(in).substr(0, end + 2));
      if (in.size() >= whole) {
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

}  // namespace

int main(int argc, char** argv) {
  size_t length = 0;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::string_view(argv[1]).size(), length);
  reply = build_reply(length);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 128) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("floor_server");
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(serve, fd).detach();
  }
}
