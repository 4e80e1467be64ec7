#include "base/http/client/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace pellakin::http {
namespace {

// One connection on 127.0.0.1 answered with a fixed reply (or held open unanswered); the
// request head is kept for the test.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply, bool answer = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 4);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), answer] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buf[8192];
      ssize_t n = ::read(client, buf, sizeof(buf));
      if (n > 0) head_.assign(buf, static_cast<std::size_t>(n));
      if (answer) (void)!::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      else (void)!::read(client, buf, sizeof(buf));  // until the client gives up
      ::close(client);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

TEST(HttpClient, SendsItsUserAgentAndReadsTheAnswer) {
  OneShotServer server("HTTP/1.1 201 Created\r\nX-Thing: yes \r\nContent-Length: 5\r\n\r\nhello");
  auto client = HttpClient::build({.user_agent = "corvessa-desktop"});
  ASSERT_TRUE(client);
  auto reply = (*client)->send({.method = "POST", .url = server.url("/api/x"), .headers = {{"X-Req", "1"}}, .body = "{}"});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_EQ(reply->header("x-thing"), "yes");
  const auto& head = server.head();
  EXPECT_TRUE(head.starts_with("POST /api/x HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("User-Agent: corvessa-desktop\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Req: 1\r\n"), std::string::npos);
}

TEST(HttpClient, RedirectsAreAnswersNotFollowed) {
  OneShotServer server("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n");
  auto client = HttpClient::build({});
  auto reply = (*client)->send({.url = server.url()});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->header("location"), "http://127.0.0.1:1/elsewhere");
}

TEST(HttpClient, StreamsTheBodyAndStopsWhenAsked) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
  auto client = HttpClient::build({});
  std::string seen;
  auto reply = (*client)->send({.url = server.url(), .on_body = [&](std::string_view piece) {
                                  seen += piece;
                                  return true;
                                }});
  ASSERT_TRUE(reply);
  EXPECT_EQ(seen, "abcdef");
  EXPECT_EQ(reply->body, "");

  OneShotServer stopped("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
  EXPECT_FALSE((*client)->send({.url = stopped.url(), .on_body = [](std::string_view) { return false; }}));
}

TEST(HttpClient, FailuresAreErrors) {
  OneShotServer silent("", false);
  auto client = HttpClient::build({.total_timeout = std::chrono::milliseconds(300)});
  auto late = (*client)->send({.url = silent.url()});
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();

  EXPECT_FALSE((*client)->send({.url = "file:///etc/passwd"}));
  EXPECT_FALSE(HttpClient::build({.user_agent = "a\r\nX-Evil: 1"}));
  EXPECT_FALSE((*client)->send({.url = "http://127.0.0.1:1/", .headers = {{"X", "a\nb"}}}));
}

}  // namespace
}  // namespace pellakin::http
