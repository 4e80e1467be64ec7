#include "engine/src/ipc/bridge_message.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json/json_forms.hpp"
#include "base/json/parse_limits.hpp"

namespace pellakin::ipc {
namespace {

Json initialize_result(const Json& params) {
  Json result = Json::object();
  result["protocolVersion"] = json::mcp_protocol_version(params, "2025-03-26");
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  result["capabilities"] = std::move(capabilities);
  Json info = Json::object();
  info["name"] = "pellakin";
  info["version"] = "0.1.0";
  result["serverInfo"] = std::move(info);
  return result;
}

std::string answer_line(const Json& id, const char* key, Json value) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer[key] = std::move(value);
  return json::write_sorted(answer);
}

std::string error_line(const Json& id, int code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  return answer_line(id, "error", std::move(error));
}

BridgeReply invalid_request(const Json& id) { return {error_line(id, -32600, "Invalid Request")}; }

}  // namespace

std::string bridge_result_line(const Json& id, Json result) { return answer_line(id, "result", std::move(result)); }

std::string bridge_error_line(const Json& id, int code, std::string_view message) {
  return error_line(id, code, message);
}

std::string bridge_line_too_long(std::size_t max_line) {
  Json error = Json::object();
  error["code"] = -32700;
  error["message"] = "Parse error";
  error["data"] = fmt::format("line longer than {} bytes", max_line);
  return answer_line(nullptr, "error", std::move(error));
}

BridgeMessage read_bridge_message(std::string_view line) {
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return BridgeSilent{};
  auto parsed = json::parse(line);
  if (!parsed) {
    // A well-formed line past the reader's limits says which, in the error's data.
    Json error = Json::object();
    error["code"] = -32700;
    error["message"] = "Parse error";
    if (auto why = json::what_to_change(parsed.error())) error["data"] = *why;
    return BridgeReply{answer_line(nullptr, "error", std::move(error))};
  }
  const Json& message = *parsed;
  if (!message.is_object()) return invalid_request(nullptr);  // a batch among them
  auto id = message.find("id");
  auto method = message.find("method");
  auto params = message.find("params");
  if (id == message.end()) {
    if (method == message.end() || !method->is_string()) {
      // A response (the bridge asks nothing) is no request, and no request either is answered.
      if (method == message.end() && (message.contains("result") || message.contains("error"))) return BridgeSilent{};
      return invalid_request(nullptr);
    }
    if (*method == "notifications/cancelled" && params != message.end() && params->is_object()) {
      auto request_id = params->find("requestId");
      if (request_id != params->end()) return BridgeCancel{*request_id};
    }
    return BridgeSilent{};
  }
  if (!id->is_string() && !id->is_number()) return invalid_request(nullptr);
  if (method == message.end()) {
    if (message.contains("result") || message.contains("error")) return BridgeSilent{};
    return invalid_request(*id);
  }
  if (!method->is_string()) return invalid_request(*id);
  const std::string& name = method->get_ref<const std::string&>();
  Json given = params == message.end() ? Json(nullptr) : *params;
  if (name == "initialize") return BridgeReply{answer_line(*id, "result", initialize_result(given))};
  if (name == "ping") return BridgeReply{answer_line(*id, "result", Json::object())};
  if (name == "tools/list" || name == "tools/call") return BridgeWork{*id, name, std::move(given)};
  return BridgeReply{error_line(*id, -32601, "Method not found")};
}

}  // namespace pellakin::ipc
