// The floor of the one-connection figures: an HTTP server that does no work at all (bare_http.hpp),
// so what a client measures against it is the loopback round trip and the client's own time,
// which every server in run.sh pays as well. Its body is as long as the first argument says (at
// least `{"ok":true}`). It prints its port and serves until killed.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "bare_http.hpp"

int main(int argc, char** argv) {
  size_t length = 0;
  if (argc > 1) std::from_chars(argv[1], argv[1] + std::string_view(argv[1]).size(), length);
  int port = 0;
  int listener = bare_http::listen_on_loopback(port);
  if (listener < 0) {
    std::perror("floor_server");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::string reply = bare_http::build_reply(length);
  bare_http::accept_each(listener, reply, [] {});
}
