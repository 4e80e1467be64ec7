// The render file server over real loopback sockets: byte-exact replies, only the table's names
// under the token, and no listener once the handle is gone.
#include "desktop/src/video/render_file_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fs/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop::video {
namespace {

constexpr std::string_view kExpected404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` whole and reads until the server closes.
std::string exchange(uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  if (fd < 0) return "refused";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(RenderFileServer, ServesOnlyTheTablesNamesUnderItsToken) {
  pellakin::testing::TempDir dir;
  std::string bytes(20000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const auto clip = dir.write("clip.mp4", bytes);
  const auto gone = dir.write("gone.wav", "x");
  auto server = render_file_server({{"clip.mp4", clip}, {"gone.wav", gone}, {"a b", clip}}).value();
  const auto& t = server.token();
  ASSERT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);

  const auto found = exchange(server.port(), "GET /" + t + "/clip.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(found, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 20000\r\n"
                   "Connection: close\r\n\r\n" + bytes);
  std::filesystem::remove(gone);
  const std::vector<std::string> refused{
      "GET /" + std::string(64, 'a') + "/clip.mp4 HTTP/1.1\r\n\r\n",
      "HEAD /" + t + "/clip.mp4 HTTP/1.1\r\n\r\n",
      "POST /" + t + "/clip.mp4 HTTP/1.1\r\n\r\n",
      "GET /" + t + "/clip.mp4?x HTTP/1.1\r\n\r\n",
      "GET /" + t + "/clip%2Emp4 HTTP/1.1\r\n\r\n",
      "GET /" + t + "/a%20b HTTP/1.1\r\n\r\n",
      "GET /" + t + "/ HTTP/1.1\r\n\r\n",
      "GET /" + t + " HTTP/1.1\r\n\r\n",
      "GET " + t + "/clip.mp4 HTTP/1.1\r\n\r\n",
      "GET /" + t + "/gone.wav HTTP/1.1\r\n\r\n",
      "GET\r\n\r\n",
  };
  for (const auto& r : refused) EXPECT_EQ(exchange(server.port(), r), kExpected404) << r;
  EXPECT_EQ(kExpected404.size(), 64u);
  // A request line that is not UTF-8 gets no answer at all.
  EXPECT_EQ(exchange(server.port(), "GET /\xff\xfe HTTP/1.1\r\n\r\n"), "");

  // Released: connections are refused once the accept thread has seen the flag.
  const uint16_t port = server.port();
  server.release();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int fd;
  while ((fd = connect_to(port)) >= 0 && std::chrono::steady_clock::now() < guard) {
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(fd, 0) << "still listening";
  // A second server gets its own port and token.
  auto next = render_file_server({{"clip.mp4", clip}}).value();
  EXPECT_NE(next.token(), t);
}

}  // namespace
}  // namespace pellakin::desktop::video
