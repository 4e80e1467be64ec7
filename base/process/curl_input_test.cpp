#include "base/process/curl_input.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/process/lookup.hpp"

namespace pellakin::process {
namespace {

// One HTTP request on 127.0.0.1, kept whole (head and Content-Length body), answered with 200.
class OneRequestServer {
 public:
  OneRequestServer() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneRequestServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/in"; }
  // Call after the client is done.
  std::string body() {
    if (thread_.joinable()) thread_.join();
    return body_;
  }

 private:
  void serve() {
    UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    if (!conn) return;
    std::string got;
    char buf[65536];
    std::size_t head_end = std::string::npos, want = 0;
    while (true) {
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
        auto at = got.find("Content-Length: ");
        want = at < head_end ? std::stoul(got.substr(at + 16)) : 0;
      }
      if (head_end != std::string::npos && got.size() >= head_end + 4 + want) break;
    }
    if (head_end != std::string::npos) body_ = got.substr(head_end + 4);
    std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::write(conn.get(), reply.data(), reply.size());
  }

  UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  std::string body_;
};

std::string every_byte_body() {
  std::string body;
  while (body.size() < 300 * 1024)
    for (int b = 0; b < 256; ++b) body.push_back(static_cast<char>(b));
  return body;
}

// A body far over curl's configuration line limit, with every byte value (0x7F and NUL too),
// arrives as it was sent, whichever way the input is written.
TEST(CurlInput, TheBodyArrivesByteForByte) {
  auto curl = find_executable("curl", "/usr/bin:/bin");
  ASSERT_TRUE(curl);
  const std::string body = every_byte_body();
  for (bool through_run : {true, false}) {
    OneRequestServer server;
    CurlInput input{.config = "url = " + escape_curl_config_value(server.url()) +
                              "\nheader = \"Content-Type: application/octet-stream\"",
                    .body = body};
    Command command(*curl);
    command.args({"-q", "-sS", "-K", "-"});
    std::string out;
    if (through_run) {
      auto done = run(command, curl_run_options(input));
      ASSERT_TRUE(done);
      out = done->out + done->err;
    } else {
      give_curl_input_pipes(command.std_out(Stdio::pipe), input);
      auto child = command.spawn();
      ASSERT_TRUE(child);
      std::thread writer(write_curl_input, std::move(child->stdin_pipe()), std::move(child->fd3_pipe()), input);
      char buf[256];
      ssize_t n;
      while ((n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
      writer.join();
      (void)child->wait();
    }
    EXPECT_EQ(out, "ok") << through_run;
    auto received = server.body();
    EXPECT_EQ(received.size(), body.size()) << through_run;
    EXPECT_TRUE(received == body) << through_run;
  }
}

TEST(CurlInput, ConfigurationValuesCannotEndTheirLine) {
  EXPECT_EQ(escape_curl_config_value("a\"\n\\b"), "\"a\\\"\\\\b\"");
  EXPECT_EQ(escape_curl_config_value("x\r\ny\x7f\tz"), "\"xyz\"");
  EXPECT_EQ(escape_curl_config_value("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(escape_curl_config_value(""), "\"\"");
  // The body's line comes last, after every option.
  EXPECT_EQ(curl_config_text({.config = "url = \"u\"", .body = "b"}), "url = \"u\"\ndata-binary = \"@/dev/fd/3\"\n");
  EXPECT_EQ(curl_config_text({.config = "url = \"u\"\n"}), "url = \"u\"\n");
}

}  // namespace
}  // namespace pellakin::process
