#include "engine/src/automation/automation_request.hpp"

#include <nlohmann/json.hpp>

#include "base/http/reply.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::automation {
namespace {

constexpr std::string_view kSingleHeaders[] = {
    "host",        "content-length",      "authorization",       "origin",     "x-pellakin-signature",
    "x-pellakin-timestamp", "x-pellakin-delivery", "webhook-id", "webhook-timestamp", "webhook-signature"};

const http::HeadRules kAutomationRules{.http11_only = true,
                                       .token_methods = true,
                                       .strict_fields = true,
                                       .single_headers = kSingleHeaders,
                                       .transfer_encoding_status = 400,
                                       .limit_counts_terminator = true};

AutomationReply bad_request() { return reply_json_error(400, "Bad request"); }

}  // namespace

const http::HeadRules& automation_head_rules() { return kAutomationRules; }

std::variant<AutomationRequest, AutomationReply> parse_automation_request(std::string_view head) {
  auto parsed = http::parse_head(head, kAutomationRules);
  if (!parsed) {
    if (parsed.error().fault == http::HeadFault::chunked) return reply_json_error(400, "Transfer-Encoding is not supported");
    return bad_request();
  }
  AutomationRequest out;
  if (const std::string* length = parsed->header("content-length")) {
    out.content_length = http::parse_content_length(*length);
    if (!out.content_length) return bad_request();
  }
  out.method = std::move(parsed->method);
  out.target = std::move(parsed->target);
  out.headers = std::move(parsed->headers);
  return out;
}

bool check_host_header(const http::Headers& headers, uint16_t port) {
  const std::string* host = http::find_header(headers, "host");
  if (!host) return false;
  std::string value = text::ascii_lower(*host);
  std::string suffix = ":" + std::to_string(port);
  return value == "127.0.0.1" + suffix || value == "localhost" + suffix;
}

AutomationRoute parse_automation_route(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = target.find('/', start);
    parts.push_back(target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.empty() || !parts[0].empty()) return route::NotFound{};
  parts.erase(parts.begin());
  const std::size_t n = parts.size();
  if (n == 2 && parts[0] == "feed" && parts[1].ends_with(".ics")) {
    return route::Feed{std::string(parts[1].substr(0, parts[1].size() - 4))};
  }
  if (n == 2 && parts[0] == "hook" && !parts[1].empty()) return route::Hook{std::string(parts[1])};
  if (n < 2 || parts[0] != "v1") return route::NotFound{};
  std::string_view kind = parts[1];
  if (n == 2 && kind == "agents") return route::ListAgents{};
  if (n == 2 && kind == "routines") return route::ListRoutines{};
  if (n == 2 && kind == "workflows") return route::ListWorkflows{};
  if (n == 4 && kind == "agents" && !parts[2].empty()) {
    if (parts[3] == "messages") return route::PostMessage{std::string(parts[2])};
    if (parts[3] == "wake") return route::WakeAgent{std::string(parts[2])};
  }
  if (n == 4 && parts[3] == "run") {
    auto id = text::parse_integer<int64_t>(parts[2]);
    if (id && kind == "routines") return route::RunRoutine{*id};
    if (id && kind == "workflows") return route::RunWorkflow{*id};
  }
  if (n == 3 && kind == "tasks") {
    if (auto id = text::parse_integer<int64_t>(parts[2])) return route::GetTask{*id};
  }
  return route::NotFound{};
}

std::string_view route_method(const AutomationRoute& r) {
  if (std::holds_alternative<route::NotFound>(r)) return "";
  if (std::holds_alternative<route::PostMessage>(r) || std::holds_alternative<route::WakeAgent>(r) ||
      std::holds_alternative<route::RunRoutine>(r) || std::holds_alternative<route::RunWorkflow>(r) ||
      std::holds_alternative<route::Hook>(r)) {
    return "POST";
  }
  return "GET";
}

uint64_t route_body_limit(const AutomationRoute& r) {
  return std::holds_alternative<route::Hook>(r) ? kHookBodyBytes : kApiBodyBytes;
}

AutomationReply reply_json(uint16_t status, const Json& value) {
  AutomationReply reply{.status = status};
  try {
    reply.body = json::write(value);
  } catch (...) {
    reply.body = "{}";
  }
  return reply;
}

AutomationReply reply_json_error(uint16_t status, std::string_view message) {
  return reply_json(status, Json{{"error", rt::redact_secrets(message)}});
}

AutomationReply error_status_for_message(std::string_view message) {
  std::string lower = text::ascii_lower(message);
  uint16_t status = 400;
  if (lower.find("unknown") != std::string::npos || lower.find("not found") != std::string::npos) {
    status = 404;
  } else if (lower.find("too many") != std::string::npos) {
    status = 429;
  }
  return reply_json_error(status, message);
}

AutomationReply reply_task_id(int64_t task_id) { return reply_json(200, Json{{"taskId", task_id}}); }

AutomationReply reply_run_id(const Result<int64_t>& started) {
  if (!started) return error_status_for_message(started.error());
  return reply_json(200, Json{{"runId", *started}});
}

SignatureHeaders read_signature_headers(const http::Headers& headers) {
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    const std::string* v = http::find_header(headers, name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  return SignatureHeaders{value("x-pellakin-signature"), value("x-pellakin-timestamp"), value("x-pellakin-delivery"),
                          value("webhook-id"),           value("webhook-timestamp"),    value("webhook-signature")};
}

std::string automation_reply_bytes(const AutomationReply& reply) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", reply.status,
                                http::reason_phrase(reply.status), reply.content_type, reply.body.size());
  if (reply.allow) out += "Allow: " + *reply.allow + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  out += reply.body;
  return out;
}

}  // namespace pellakin::automation
