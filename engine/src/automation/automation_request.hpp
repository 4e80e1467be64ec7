#pragma once
// What the automation server reads of a request and what it answers: the head under the strict
// rules, the Host check, the route table, and the replies with their exact wire form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/core/result.hpp"
#include "base/http/head.hpp"
#include "base/json/json.hpp"

namespace pellakin::automation {

inline constexpr std::size_t kAutomationHeadBytes = 16384;
inline constexpr uint64_t kHookBodyBytes = 262'144;
inline constexpr uint64_t kApiBodyBytes = 1'048'576;

// The head rules of the automation and public webhook listeners.
const http::HeadRules& automation_head_rules();

struct AutomationRequest {
  std::optional<uint64_t> content_length;
  std::string method;  // as sent
  std::string target;  // as sent
  http::Headers headers;
};

struct AutomationReply {
  uint16_t status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::optional<std::string> allow;  // only on a 405
};

namespace route {
struct ListAgents {};
struct PostMessage {
  std::string agent_id;
};
struct WakeAgent {
  std::string agent_id;
};
struct ListRoutines {};
struct RunRoutine {
  int64_t id = 0;
};
struct ListWorkflows {};
struct RunWorkflow {
  int64_t id = 0;
};
struct GetTask {
  int64_t id = 0;
};
struct Feed {
  std::string token;
};
struct Hook {
  std::string token;
};
struct NotFound {};
}  // namespace route

// The six delivery headers of a webhook request, each present or not.
struct SignatureHeaders {
  std::optional<std::string> own_signature;       // x-pellakin-signature
  std::optional<std::string> own_timestamp;       // x-pellakin-timestamp
  std::optional<std::string> own_delivery;        // x-pellakin-delivery
  std::optional<std::string> standard_id;         // webhook-id
  std::optional<std::string> standard_timestamp;  // webhook-timestamp
  std::optional<std::string> standard_signature;  // webhook-signature
};
SignatureHeaders read_signature_headers(const http::Headers& headers);

using AutomationRoute = std::variant<route::ListAgents, route::PostMessage, route::WakeAgent, route::ListRoutines,
                                     route::RunRoutine, route::ListWorkflows, route::RunWorkflow, route::GetTask,
                                     route::Feed, route::Hook, route::NotFound>;

// The head without its blank line, or the 400 reply (with its own text for Transfer-Encoding).
std::variant<AutomationRequest, AutomationReply> parse_automation_request(std::string_view head);
// The value, lower-cased, is exactly "127.0.0.1:<port>" or "localhost:<port>".
bool check_host_header(const http::Headers& headers, uint16_t port);
AutomationRoute parse_automation_route(std::string_view target);
// "GET" or "POST"; empty for NotFound.
std::string_view route_method(const AutomationRoute& route);
// The largest body the route takes.
uint64_t route_body_limit(const AutomationRoute& route);

// The value as compact JSON ("{}" when it cannot be written).
AutomationReply reply_json(uint16_t status, const Json& value);
// {"error": message} with secrets hidden.
AutomationReply reply_json_error(uint16_t status, std::string_view message);
// 404 for "unknown"/"not found", 429 for "too many", else 400, whatever the case.
AutomationReply error_status_for_message(std::string_view message);
AutomationReply reply_task_id(int64_t task_id);
// {"runId": N} for a started workflow run; an error by its wording.
AutomationReply reply_run_id(const Result<int64_t>& started);

// The head and body exactly as they go on the wire.
std::string automation_reply_bytes(const AutomationReply& reply);

}  // namespace pellakin::automation
