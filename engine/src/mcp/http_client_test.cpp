#include "engine/src/mcp/http_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/process/lookup.hpp"
#include "base/testing/free_port.hpp"
#include "engine/testing/scripted_http_server.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::mcp {
namespace {

using testing::http_response;
using testing::Script;
using testing::ScriptedHttpServer;

Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(15); }

McpServer at(std::string url, std::map<std::string, std::string> headers = {}) {
  McpServer s;
  s.kind = "http";
  s.url = std::move(url);
  s.headers = std::move(headers);
  return s;
}

Json request(int id) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}, {"params", Json::object()}}; }

TEST(McpHttpResponseParse, HeadsChunksAndEventStreams) {
  struct Case {
    std::string bytes;
    std::optional<int64_t> awaited;
    std::optional<uint16_t> status;  // nothing: no complete head yet
    std::string body;
    std::optional<std::string> reply;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json", 1, std::nullopt, "", std::nullopt},
      {"HTTP/1.1 abc OK\r\n\r\n", 1, std::nullopt, "", std::nullopt},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 +201 Created\r\n\r\n{\"id\":1,\"result\":{}}", 1, 201,
       R"({"id":1,"result":{}})", R"({"id":1,"result":{}})"},
      {"HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 404 No\r\n\r\n", 1, 404, "", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n{\"id\":2,\"result\":{}}", 1, 200, R"({"id":2,"result":{}})", std::nullopt},
      // An event stream: other ids and other fields are passed over; "data:" lines are never joined.
      {"HTTP/1.1 200 OK\r\n\r\nevent: message\r\ndata: {\"id\":2}\r\n\r\n: ping\ndata: {\"id\":1,\"result\":7}\n", 1,
       200, "event: message\r\ndata: {\"id\":2}\r\n\r\n: ping\ndata: {\"id\":1,\"result\":7}\n",
       R"({"id":1,"result":7})"},
      // Chunks: a size line with an extension, a chunk that has not fully arrived yet.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1A;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\n123", 1, 200,
       "abcdefghijklmnopqrstuvwxyz123", std::nullopt},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\nignored", 1, 200, "ab", std::nullopt},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\nab\r\n", 1, 200, "", std::nullopt},
      // A notification awaits nothing.
      {"HTTP/1.1 202 Accepted\r\n\r\n{\"id\":1}", std::nullopt, 202, R"({"id":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = mcp_http_response_parse(c.bytes, c.awaited);
    ASSERT_EQ(r.has_value(), c.status.has_value()) << c.bytes;
    if (!r) continue;
    EXPECT_EQ(r->status, *c.status) << c.bytes;
    EXPECT_EQ(r->body, c.body) << c.bytes;
    EXPECT_EQ(r->reply ? std::optional(json::write(*r->reply)) : std::nullopt, c.reply) << c.bytes;
  }
  auto with_session = mcp_http_response_parse("HTTP/1.1 200 OK\r\nMCP-Session-Id:  s-1 \r\n\r\n", 1);
  ASSERT_TRUE(with_session);
  EXPECT_EQ(with_session->session_id, "s-1");
}

TEST(McpHttpExchange, SpeaksPlainHttpAndStopsReadingAtTheReply) {
  std::string sse = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nMcp-Session-Id: abc\r\n\r\n";
  ScriptedHttpServer server({
      {{http_response(200, R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})")}},
      // The stream stays open after the awaited event: the exchange must not wait for its end.
      {{sse, "data: {\"id\":9}\n\n", "data: {\"id\":4,\"result\":true}\n\n"}, true},
      // A notification ends with the head, though the connection stays open.
      {{"HTTP/1.1 202 Accepted\r\n\r\n"}, true},
      {{"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"}},
      {{}},
  });
  auto json_body = mcp_http_exchange(15, at(server.base() + "/mcp?x=1", {{"X-Key", "k"}, {"A", "1"}}), request(3),
                                     std::string("sess"), soon());
  ASSERT_TRUE(json_body) << json_body.error();
  EXPECT_EQ(json_body->status, 200);
  EXPECT_EQ(json::write(*json_body->reply), R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})");
  std::string body = R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{}})";
  EXPECT_EQ(server.requests().at(0),
            "POST /mcp?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\nConnection: "
                "close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nA: 1\r\nX-Key: k\r\nMcp-Session-Id: sess\r\n\r\n" + body);

  auto stream = mcp_http_exchange(15, at(server.base() + "?q"), request(4), std::nullopt, soon());
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->session_id, "abc");
  EXPECT_EQ(json::write(*stream->reply), R"({"id":4,"result":true})");
  EXPECT_TRUE(server.requests().at(1).starts_with("POST /?q HTTP/1.1\r\n")) << server.requests().at(1);

  auto note = mcp_http_exchange(15, at(server.base()), Json{{"jsonrpc", "2.0"}, {"method", "n"}}, std::nullopt, soon());
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->status, 202);
  EXPECT_TRUE(server.requests().at(2).starts_with("POST / HTTP/1.1\r\n"));
  server.release();

  auto failed = mcp_http_exchange(15, at(server.base()), request(5), std::nullopt, soon());
  ASSERT_TRUE(failed) << failed.error();  // a status is for the caller to judge
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(mcp_http_exchange(15, at(server.base()), request(6), std::nullopt, soon()).error(),
            "The server closed without answering");
}

TEST(McpHttpExchange, RefusesBadInputBeforeConnecting) {
  struct Case {
    McpServer server;
    std::optional<std::string> session;
    std::string want;
  } cases[] = {
      {at("HTTPS://x.example"), std::nullopt, "Invalid URL"},
      {at("ftp://x.example"), std::nullopt, "Invalid URL"},
      {McpServer{}, std::nullopt, "Invalid URL"},
      {at("http://x.example/\t"), std::nullopt, "Invalid URL"},
      {at("http://127.0.0.1:1", {{"A", "x\ny"}}), std::nullopt, "Invalid header"},
      {at("http://127.0.0.1:1"), std::string("s\r"), "Invalid header"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_http_exchange(15, c.server, request(1), c.session, soon()).error(), c.want);
  }
  // Nothing listens on port 1 of this machine.
  EXPECT_EQ(mcp_http_exchange(15, at("http://127.0.0.1:1/"), request(1), std::nullopt, soon()).error(),
            "Could not reach the server: Connection refused");
}

TEST(McpHttpExchange, AResponseOverTheCapFails) {
  ScriptedHttpServer server({{{"HTTP/1.1 200 OK\r\nX: " + std::string(max_http_response, 'a')}}});
  EXPECT_EQ(mcp_http_exchange(15, at(server.base()), request(1), std::nullopt, soon()).error(),
            "The server's reply is too long");
}

TEST(McpCurl, HeadersGoInTheConfigTextAndTheMessageApart) {
  auto input = mcp_curl_input("https://h.example/m", {{"Authorization", "Bearer \"q\"\\"}, {"A", "b\x01"}},
                              std::string("s1"), R"({"a":"\n"})");
  EXPECT_EQ(process::curl_config_text(input),
            "url = \"https://h.example/m\"\n"
            "request = \"POST\"\n"
            "header = \"Accept: application/json, text/event-stream\"\n"
            "header = \"Content-Type: application/json\"\n"
            "header = \"A: b\"\n"
            "header = \"Authorization: Bearer \\\"q\\\"\\\\\"\n"
            "header = \"Mcp-Session-Id: s1\"\n"
            "data-binary = \"@/dev/fd/3\"\n");
  EXPECT_EQ(input.body, R"({"a":"\n"})");
  if (!process::find_executable("curl", rt::discover_login_path())) GTEST_SKIP() << "curl is not installed";
  // curl's own message explains the failure.
  auto refused = mcp_http_exchange(15, at("https://127.0.0.1:1/mcp"), request(1), std::nullopt, soon());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("curl: (7)")) << refused.error();
}

// A server that takes the call and never answers: a cancel from another thread ends the exchange
// at once and closes the server's connection (curl's too), long before the call's own bound.
TEST(McpHttpExchange, ACancelledCallClosesTheServersConnection) {
  const bool have_curl = process::find_executable("curl", rt::discover_login_path()).has_value();
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    if (scheme == "https" && !have_curl) continue;
    auto listener = pellakin::testing::listen_on_loopback();
    ASSERT_GE(listener.fd, 0);
    const CallCancel cancel;
    Result<McpHttpResponse> outcome = fail("not ended");
    std::thread call([&] {
      outcome = mcp_http_exchange(600, at(scheme + "://127.0.0.1:" + std::to_string(listener.port) + "/mcp"), request(1),
                                  std::nullopt, std::chrono::steady_clock::now() + std::chrono::seconds(600), &cancel);
    });
    const int conn = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    cancel.cancel();
    // Whatever the client sent, then its end; a generous bound only so a fault cannot hang the run.
    timeval bound{120, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the connection stayed open";
    call.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), call_cancelled);
    ::close(conn);
    ::close(listener.fd);
  }
}

}  // namespace
}  // namespace pellakin::mcp
