// The relay's request lines and headers, and its reading of GitHub's answers.
#include "engine/src/coding_git/relay_routes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/src/coding_git/push_policy.hpp"
#include "engine/src/coding_git/relay_upstream.hpp"

namespace pellakin::coding_git {
namespace {

const std::string id(64, 'a');

TEST(RelayRoutes, OnlyTheFourGitRequestsOfTheRepository) {
  struct Case {
    std::string line;
    std::optional<std::string> path;
  };
  for (const auto& c : {
           Case{"GET /" + id + "/repo/info/refs?service=git-upload-pack HTTP/1.1", "info/refs?service=git-upload-pack"},
           Case{"GET /" + id + "/repo.git/info/refs?service=git-receive-pack HTTP/1.0",
                "info/refs?service=git-receive-pack"},
           Case{"POST /" + id + "/repo/git-upload-pack HTTP/1.1", "git-upload-pack"},
           Case{"POST /" + id + "/repo.git/git-receive-pack HTTP/1.1", "git-receive-pack"},
           Case{"GET /" + std::string(64, 'b') + "/repo/info/refs?service=git-upload-pack HTTP/1.1", std::nullopt},
           Case{"GET /" + id + "/repo/info/refs?service=git-upload-pack&x=1 HTTP/1.1", std::nullopt},
           Case{"GET /" + id + "/repo/git-upload-pack HTTP/1.1", std::nullopt},
           Case{"POST /" + id + "/repo/info/refs?service=git-upload-pack HTTP/1.1", std::nullopt},
           Case{"get /" + id + "/repo/git-upload-pack HTTP/1.1", std::nullopt},
           Case{"POST /" + id + "/repo/git-upload-pack HTTP/2", std::nullopt},
           Case{"POST /" + id + "/repo/git-upload-pack HTTP/1.1 extra", std::nullopt},
           Case{"POST  /" + id + "/repo/git-upload-pack HTTP/1.1", std::nullopt},
       }) {
    auto request = git_relay_routes(c.line, {}, id);
    EXPECT_EQ(request ? std::optional(request->upstream_path) : std::nullopt, c.path) << c.line;
  }
}

TEST(RelayRoutes, HeadersKeptDroppedOrRejected) {
  const std::string post = "POST /" + id + "/repo/git-receive-pack HTTP/1.1";
  auto request = git_relay_routes(post,
                                  {"Content-Type: application/x-git-receive-pack-request", "Accept-Encoding: gzip",
                                   "X-Other: dropped", "Authorization: Basic eA==", "Git-Protocol:  version=2 ",
                                   "Transfer-Encoding: chunked", "Expect: 100-Continue", "Content-Length: 12"},
                                  id);
  ASSERT_TRUE(request.has_value());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(request->forward_headers, (Headers{{"content-type", "application/x-git-receive-pack-request"},
                                               {"accept-encoding", "gzip"},
                                               {"git-protocol", "version=2"}}));
  EXPECT_TRUE(request->chunked && request->expect_continue && request->has_body && request->is_push());
  EXPECT_EQ(request->content_length, 12u);
  // The last occurrence decides; "gzip, chunked" is no chunked body.
  auto gzip = git_relay_routes(post, {"Transfer-Encoding: chunked", "Transfer-Encoding: gzip, chunked"}, id);
  ASSERT_TRUE(gzip.has_value());
  EXPECT_FALSE(gzip->chunked);
  EXPECT_TRUE(git_relay_routes(post, {"X-Long: " + std::string(1000, 'v')}, id).has_value());
  for (const std::string& bad : {"X-Long: " + std::string(1001, 'v'), std::string("No colon here"),
                                 std::string("X-Control: a\tb"), std::string("X-C1: a\xc2\x85" "b"),
                                 std::string("Content-Length: +5"), std::string("Content-Length: 18446744073709551616")}) {
    EXPECT_FALSE(git_relay_routes(post, {bad}, id).has_value()) << bad;
  }
}

TEST(RelayRoutes, DeployRequestLineAndAnswers) {
  EXPECT_TRUE(is_deploy_request("POST /" + id + "/deploy HTTP/1.1", id));
  EXPECT_TRUE(is_deploy_request("POST /" + id + "/deploy HTTP/1.0 and more", id));
  EXPECT_FALSE(is_deploy_request("POST /" + id + "/deploy HTTP/1", id));
  EXPECT_FALSE(is_deploy_request("GET /" + id + "/deploy HTTP/1.1", id));
  EXPECT_EQ(relay_deploy_reply("abc"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\nConnection: "
            "close\r\n\r\nabc\n");
  EXPECT_EQ(relay_status_reply("403 Forbidden"), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(RelayUpstream, PacketsAndGitHubsReport) {
  EXPECT_EQ(split_pkt_lines("0008abcd0000000aefghij"), (std::vector<std::string>{"abcd", "efghij"}));
  EXPECT_FALSE(split_pkt_lines("0008abc").has_value());
  EXPECT_FALSE(split_pkt_lines("0008abcd00").has_value());
  EXPECT_FALSE(split_pkt_lines("zzzz").has_value());
  const std::string ref = "refs/heads/feature";
  std::string report = pkt_line("unpack ok\n") + pkt_line("ok " + ref + "\n") + "0000";
  EXPECT_TRUE(upstream_push_confirmed(report, false, ref));
  std::string banded = pkt_line("\x02remote: hello\n") + pkt_line("\x01" + report) + "0000";
  EXPECT_TRUE(upstream_push_confirmed(banded, true, ref));
  EXPECT_FALSE(upstream_push_confirmed(banded, false, ref));
  std::string declined = pkt_line("unpack ok\n") + pkt_line("ng " + ref + " declined\n") + "0000";
  EXPECT_FALSE(upstream_push_confirmed(declined, false, ref));
  EXPECT_FALSE(upstream_push_confirmed(pkt_line("ok " + ref + "\n") + "0000", false, ref));
  EXPECT_TRUE(response_is_encoded({"Content-Encoding: gzip"}));
  EXPECT_FALSE(response_is_encoded({"Content-Encoding :gzip", "Content-Type: text/plain"}));
}

TEST(RelayUpstream, CurlGetsTheTokenOnlyOnItsInput) {
  GitRelayConfig config;
  config.curl_program = "/usr/bin/curl";
  config.upstream_base = "https://github.com";
  config.repo_slug = "acme/tool";
  config.authorization = "Basic c2VjcmV0";
  RelayRequest request;
  request.upstream_path = "git-receive-pack";
  request.forward_headers = {{"content-type", "x"}, {"accept-encoding", "gzip"}};
  ::setenv("SSLKEYLOGFILE", "/tmp/relay-keys", 1);
  auto curl = upstream_command(request, std::filesystem::path("/gate/body-1-0"), true, config);
  ::unsetenv("SSLKEYLOGFILE");
  EXPECT_EQ(curl.arguments(),
            (std::vector<std::string>{"-q", "-sS", "-K", "-", "--http1.1", "-i", "--suppress-connect-headers", "--proto",
                                      "=https", "--connect-timeout", "20", "-H", "Expect:", "-H", "content-type: x",
                                      "-X", "POST", "-T", "/gate/body-1-0",
                                      "https://github.com/acme/tool.git/git-receive-pack"}));
  for (const auto& [name, value] : curl.environment()) {
    EXPECT_EQ(value.find("c2VjcmV0"), std::string::npos) << name;
    EXPECT_NE(name, "SSLKEYLOGFILE");
  }
  config.upstream_base = "http://127.0.0.1:9";
  request.upstream_path = "git-upload-pack";
  auto fetch = upstream_command(request, std::nullopt, false, config);
  EXPECT_EQ(fetch.arguments()[8], "=http");
  EXPECT_EQ(fetch.arguments()[16], "accept-encoding: gzip");
}

}  // namespace
}  // namespace pellakin::coding_git
