#include "engine/src/automation/automation_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/src/automation/automation_token.hpp"

namespace pellakin::automation {
namespace {

std::string route_name(const AutomationRoute& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        using R = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<R, route::ListAgents>) return "ListAgents";
        else if constexpr (std::is_same_v<R, route::PostMessage>) return "PostMessage " + v.agent_id;
        else if constexpr (std::is_same_v<R, route::WakeAgent>) return "WakeAgent " + v.agent_id;
        else if constexpr (std::is_same_v<R, route::ListRoutines>) return "ListRoutines";
        else if constexpr (std::is_same_v<R, route::RunRoutine>) return "RunRoutine " + std::to_string(v.id);
        else if constexpr (std::is_same_v<R, route::ListWorkflows>) return "ListWorkflows";
        else if constexpr (std::is_same_v<R, route::RunWorkflow>) return "RunWorkflow " + std::to_string(v.id);
        else if constexpr (std::is_same_v<R, route::GetTask>) return "GetTask " + std::to_string(v.id);
        else if constexpr (std::is_same_v<R, route::Feed>) return "Feed [" + v.token + "]";
        else if constexpr (std::is_same_v<R, route::Hook>) return "Hook " + v.token;
        else return "NotFound";
      },
      r);
}

TEST(AutomationRoutes, TheTableMatchesExactlyAndReadsIdsStrictly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/agents", "ListAgents"},
      {"/v1/agents?x=1#y", "ListAgents"},
      {"/v1/agents/", "NotFound"},
      {"//v1/agents", "NotFound"},
      {"/V1/agents", "NotFound"},
      {"/v1/agents/a-1/messages", "PostMessage a-1"},
      {"/v1/agents//messages", "NotFound"},
      {"/v1/agents/a/wake", "WakeAgent a"},
      {"/v1/routines", "ListRoutines"},
      {"/v1/routines/12/run", "RunRoutine 12"},
      {"/v1/workflows/3/run", "RunWorkflow 3"},
      {"/v1/workflows", "ListWorkflows"},
      {"/v1/tasks/+7", "GetTask 7"},
      {"/v1/tasks/-7", "GetTask -7"},
      {"/v1/tasks/9223372036854775807", "GetTask 9223372036854775807"},
      {"/v1/tasks/-9223372036854775808", "GetTask -9223372036854775808"},
      {"/v1/tasks/9223372036854775808", "NotFound"},
      {"/v1/tasks/99999999999999999999", "NotFound"},
      {"/v1/tasks/7x", "NotFound"},
      {"/v1/tasks/+", "NotFound"},
      {"/v1/tasks/7/", "NotFound"},
      {"/feed/abc.ics", "Feed [abc]"},
      {"/feed/.ics", "Feed []"},
      {"/feed/abc.ics?x", "Feed [abc]"},
      {"/feed/abc", "NotFound"},
      {"/hook/tok", "Hook tok"},
      {"/hook/", "NotFound"},
      {"/", "NotFound"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(route_name(parse_automation_route(target)), want) << target;
  EXPECT_EQ(route_method(route::ListAgents{}), "GET");
  EXPECT_EQ(route_method(route::Hook{}), "POST");
  EXPECT_EQ(route_body_limit(route::Hook{}), 262'144u);
  EXPECT_EQ(route_body_limit(route::PostMessage{}), 1'048'576u);
}

TEST(AutomationRequests, HeadsAreReadStrictlyAndHostMustNameThisListener) {
  struct Case {
    const char* name;
    std::string head;
    std::string error;  // empty: accepted
  } cases[] = {
      {"plain", "GET /v1/agents HTTP/1.1\r\nHost: 127.0.0.1:9", ""},
      {"http 1.0", "GET /v1/agents HTTP/1.0\r\nHost: 127.0.0.1:9", "Bad request"},
      {"content-length +5", "POST / HTTP/1.1\r\nContent-Length: +5", "Bad request"},
      {"content-length 5 5", "POST / HTTP/1.1\r\nContent-Length: 5 5", "Bad request"},
      {"empty content-length", "POST / HTTP/1.1\r\nContent-Length:", "Bad request"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1", "Bad request"},
      {"two signatures", "POST / HTTP/1.1\r\nwebhook-id: a\r\nWebhook-Id: b", "Bad request"},
      {"transfer-encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked", "Transfer-Encoding is not supported"},
      {"asterisk target", "OPTIONS * HTTP/1.1", "Bad request"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_automation_request(c.head);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<AutomationRequest>(parsed)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<AutomationReply>(parsed)) << c.name;
      EXPECT_EQ(std::get<AutomationReply>(parsed).body, json::write(Json{{"error", c.error}})) << c.name;
    }
  }
  auto request = std::get<AutomationRequest>(parse_automation_request("POST /x?y HTTP/1.1\r\nContent-Length: 007"));
  EXPECT_EQ(request.content_length, 7u);
  EXPECT_EQ(request.target, "/x?y");

  for (const auto& [host, ok] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1:8123", true},
                                                                          {"LOCALHOST:8123", true},
                                                                          {"localhost", false},
                                                                          {"localhost:8124", false},
                                                                          {"127.0.0.2:8123", false},
                                                                          {"[::1]:8123", false}}) {
    EXPECT_EQ(check_host_header({{"host", host}}, 8123), ok) << host;
  }
  EXPECT_FALSE(check_host_header({}, 8123));
}

TEST(AutomationRequests, BearerTokensNeedTheWordAndOneSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer abc", "abc"},      {"bEaReR    abc  ", "abc"}, {"Bearer:abc", ""},
      {"Basic abc", ""},          {"Bearer", ""},             {"Bearerx abc", ""},
  };
  for (const auto& [value, token] : cases) {
    EXPECT_EQ(presented_bearer_token({{"authorization", value}}), token) << value;
  }
  EXPECT_EQ(presented_bearer_token({}), "");
}

TEST(AutomationReplies, ExactWireFormAndStatusByWording) {
  AutomationReply refused = reply_json_error(401, "Missing or invalid token");
  EXPECT_EQ(automation_reply_bytes(refused),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 36\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
            "{\"error\":\"Missing or invalid token\"}");
  AutomationReply not_allowed = reply_json_error(405, "Method not allowed");
  not_allowed.allow = "GET";
  EXPECT_NE(automation_reply_bytes(not_allowed).find("\r\nContent-Length: 30\r\nAllow: GET\r\nCache-Control"),
            std::string::npos);
  EXPECT_TRUE(automation_reply_bytes(AutomationReply{.status = 500}).starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_TRUE(automation_reply_bytes(AutomationReply{.status = 413}).starts_with("HTTP/1.1 413 Content Too Large\r\n"));

  const std::pair<const char*, uint16_t> statuses[] = {{"Unknown routine", 404}, {"routine NOT FOUND", 404},
                                                       {"Too many waits", 429}, {"content must not be blank", 400},
                                                       {"an UNKNOWN thing, too many", 404}};
  for (const auto& [text, status] : statuses) {
    AutomationReply r = error_status_for_message(text);
    EXPECT_EQ(r.status, status) << text;
    EXPECT_EQ(r.body, json::write(Json{{"error", text}}));
  }
  EXPECT_EQ(reply_task_id(42).body, "{\"taskId\":42}");
}

}  // namespace
}  // namespace pellakin::automation
