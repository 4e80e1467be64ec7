// The render file server over real loopback sockets: byte-exact replies, only the table's names
// under the token, no listener once the handle is gone, an accept thread that sleeps while idle
// and a full house that takes the next connection as one ends.
#include "desktop/src/video/render_file_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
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

// This process's accept threads, by thread id.
std::set<std::string> accept_threads() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "loopback-files") out.insert(task.path().filename().string());
  }
  return out;
}

// The times thread `tid` of this process gave up or lost the processor so far: its wake-ups.
long thread_switches(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
      total += std::stol(line.substr(line.find(':') + 1));
  return total;
}

// Whether thread `tid` of this process is asleep in the kernel now (state S).
bool thread_asleep(const std::string& tid) {
  std::ifstream stat("/proc/self/task/" + tid + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(RenderFileServer, TheAcceptThreadSleepsUntilAConnectionOrItsStop) {
  pellakin::testing::TempDir dir;
  const auto clip = dir.write("clip.mp4", "bytes");
  const auto before = accept_threads();
  auto server = render_file_server({{"clip.mp4", clip}}).value();
  std::string tid;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    for (const auto& t : accept_threads())
      if (!before.contains(t)) tid = t;
    return !tid.empty();
  }));
  // Let it reach its wait, then count: a thread that looked every 25 ms would wake about 20 times.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(pellakin::testing::eventually([&] { return thread_asleep(tid); }));
  const long at_rest = thread_switches(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(thread_switches(tid) - at_rest, 2);
  // Still woken by a connection, and by its stop.
  EXPECT_TRUE(exchange(server.port(), "GET /" + server.token() + "/clip.mp4 HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nbytes"));
  server.release();
  EXPECT_TRUE(pellakin::testing::eventually([&] { return !accept_threads().contains(tid); })) << "still running";
}

// 64 connections that send nothing fill the house; the next waits in the backlog until one ends.
TEST(RenderFileServer, AFullHouseTakesTheNextConnectionAsOneEnds) {
  pellakin::testing::TempDir dir;
  const auto clip = dir.write("clip.mp4", "bytes");
  auto server = render_file_server({{"clip.mp4", clip}}).value();
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(connect_to(server.port()));
    ASSERT_GE(idle.back(), 0);
  }
  const int next = connect_to(server.port());
  ASSERT_GE(next, 0);
  // Below the 20 s an idle connection is given: its end would free a place without our close.
  timeval tv{10, 0};
  ASSERT_EQ(::setsockopt(next, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  const std::string request = "GET /" + server.token() + "/clip.mp4 HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(next, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  pollfd waiting{next, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 200), 0) << "answered while the house was full";
  ::close(idle.front());
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(next, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(next);
  EXPECT_TRUE(answer.ends_with("\r\n\r\nbytes")) << answer;
  for (std::size_t i = 1; i < idle.size(); ++i) ::close(idle[i]);
}

}  // namespace
}  // namespace pellakin::desktop::video
