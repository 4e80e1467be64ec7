#include "engine/src/mcp/probe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "engine/testing/scripted_http_server.hpp"

namespace pellakin::mcp {
namespace {

using testing::http_response;
using testing::ScriptedHttpServer;

TEST(McpProbeReplies, ResultsRefusalsAndToolPages) {
  struct Case {
    const char* reply;
    const char* want;
  } cases[] = {
      {R"({"id":1,"result":null})", "null"},
      {R"({"id":1,"error":{"message":"bad token"}})", "error: The server refused: bad token"},
      {R"({"id":1,"error":"nope"})", "error: The server refused: unknown error"},
      {R"({"id":1,"error":null,"result":{}})", "error: The server refused: unknown error"},
      {R"({"id":1})", "error: The server sent no result"},
      {"[1]", "error: The server sent no result"},
  };
  for (const auto& c : cases) {
    auto r = mcp_reply_result(*json::parse(c.reply));
    EXPECT_EQ(r ? json::write(*r) : "error: " + r.error(), c.want) << c.reply;
  }

  std::vector<McpToolInfo> tools;
  std::string wide;
  for (int i = 0; i < 667; ++i) wide += "\xE2\x82\xAC";  // 2,001 bytes of three-byte characters
  Json page = {{"tools", Json::array({Json{{"name", "a"}, {"description", wide}}, Json{{"name", ""}}, Json{{"x", 1}},
                                      Json{{"name", "b"}, {"description", std::string(2000, 'd')}}, Json{{"name", "a"}}})},
               {"nextCursor", "n1"}};
  EXPECT_EQ(mcp_parse_tools(page, tools), "n1");
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].description.size(), 1023u);
  EXPECT_EQ(tools[1].description.size(), 1024u);
  EXPECT_EQ(tools[2], (McpToolInfo{"a", ""}));
  EXPECT_EQ(mcp_parse_tools(Json{{"tools", Json::array()}, {"nextCursor", ""}}, tools), std::nullopt);
  EXPECT_EQ(mcp_parse_tools(Json::array(), tools), std::nullopt);
  EXPECT_EQ(mcp_server_name(*json::parse(R"({"serverInfo":{"name":"srv"}})")), "srv");
  EXPECT_EQ(mcp_server_name(*json::parse(R"({"serverInfo":{"name":3}})")), std::nullopt);

  EXPECT_EQ(json::write_sorted(mcp_initialize()),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"pellakin","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(json::write_sorted(mcp_initialized_notification()), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(json::write_sorted(mcp_tools_list(3, "c")),
            R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"c"}})");
}

TEST(McpProbeReplies, FailureTextsHideTheServersSecrets) {
  McpServer s;
  s.env = {{"EMPTY", ""}, {"KEY", "k-123"}};
  s.headers = {{"Authorization", "Bearer zz9"}, {"X-Key", "Token zz9-long-key"}};
  s.url = "https://h.example/mcp?token=abc";
  EXPECT_EQ(scrub_probe_error(s, "k-123 at https://h.example/mcp?token=abc said Bearer zz9"),
            "[REDACTED] at https://h.example/mcp?[REDACTED] said [REDACTED]");
  // A server that names the key it was sent names it without its scheme.
  EXPECT_EQ(scrub_probe_error(s, "The server refused: key zz9-long-key (Token zz9-long-key) is not valid; zz9"),
            "The server refused: key [REDACTED] ([REDACTED]) is not valid; zz9");
  s.url = "https://h.example/mcp?";
  EXPECT_EQ(scrub_probe_error(s, "https://h.example/mcp? is down"), "https://h.example/mcp? is down");
}

TEST(McpProbe, OverHttpCarriesTheSessionOfItsInitialize) {
  std::string init = R"({"jsonrpc":"2.0","id":1,"result":{"serverInfo":{"name":"web"},"protocolVersion":"x"}})";
  std::string page1 = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"t1","description":"one"}],"nextCursor":"c2"}})";
  ScriptedHttpServer server({
      {{http_response(200, init, "Mcp-Session-Id: S1\r\n")}},
      {{"HTTP/1.1 202 Accepted\r\n\r\n"}, true},
      {{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nMcp-Session-Id: other\r\n\r\ndata: " + page1 + "\n\n"}, true},
      {{http_response(200, R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"t2"}]}})")}},
  });
  McpServer s;
  s.kind = "http";
  s.url = server.base() + "/mcp";
  pellakin::testing::TempDir dir;
  auto result = probe_server(s, dir.path());
  server.release();
  EXPECT_EQ(json::write(probe_result_json(result)),
            R"({"ok":true,"error":null,"serverName":"web","tools":[{"name":"t1","description":"one"},)"
            R"({"name":"t2","description":""}]})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].find("Mcp-Session-Id"), std::string::npos);
  for (int i = 1; i < 4; ++i) EXPECT_NE(requests[i].find("\r\nMcp-Session-Id: S1\r\n"), std::string::npos) << i;
  EXPECT_TRUE(requests[3].ends_with(R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"c2"}})"));
}

TEST(McpProbe, HttpFailuresAreAnswersWithoutTools) {
  ScriptedHttpServer server({
      {{http_response(401, "no")}},
      {{http_response(200, "<html>")}},
  });
  McpServer s;
  s.kind = "http";
  s.url = server.base() + "/?key=sekrit";
  pellakin::testing::TempDir dir;
  auto denied = probe_server(s, dir.path());
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.error, "The server answered HTTP 401");
  EXPECT_TRUE(denied.tools.empty());
  EXPECT_EQ(probe_server(s, dir.path()).error, "The server sent an unreadable reply");
  s.url = "http://127.0.0.1:1/?key=sekrit";
  EXPECT_EQ(probe_server(s, dir.path()).error, "Could not reach the server: Connection refused");
}

}  // namespace
}  // namespace pellakin::mcp
