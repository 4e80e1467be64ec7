#pragma once
// Trying one outside MCP server as an MCP client: start the program (or reach the address),
// `initialize`, `notifications/initialized`, then at most ten pages of `tools/list`, all within
// one time limit. Nothing is stored; the program's whole process group is killed at the end.
#include <nlohmann/json_fwd.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/mcp/http_client.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::mcp {

inline constexpr std::size_t max_tool_pages = 10;
inline constexpr std::size_t max_tool_description = 1'024;
inline constexpr std::size_t max_stdio_reply = 4'194'304;  // a line this long or longer fails

struct McpToolInfo {
  std::string name;
  std::string description;
  bool operator==(const McpToolInfo&) const = default;
};

struct McpProbeResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> server_name;
  std::vector<McpToolInfo> tools;
};

// {ok, error, serverName, tools: [{name, description}]} in that order.
Json probe_result_json(const McpProbeResult& result);

// JSON-RPC messages the engine sends (written with sorted keys).
Json mcp_request(int64_t id, std::string_view method, Json params);
Json mcp_initialize();
Json mcp_initialized_notification();
Json mcp_tools_list(int64_t id, const std::optional<std::string>& cursor);

// The reply's `result` (any value), or "The server refused: {}" / "The server sent no result".
Result<Json> mcp_reply_result(const Json& reply);
// The result and the response's session id; "The server answered HTTP {}" for 300 and up, "The
// server sent an unreadable reply" for a body that holds no reply.
Result<std::pair<Json, std::optional<std::string>>> mcp_http_reply(const McpHttpResponse& response);
// Appends the page's tools; the next page's cursor, when there is one.
std::optional<std::string> mcp_parse_tools(const Json& result, std::vector<McpToolInfo>& tools);
std::optional<std::string> mcp_server_name(const Json& initialize_result);

// The server's env and header values and its address's query masked, then redact_secrets.
std::string scrub_probe_error(const McpServer& server, std::string text);

// The whole probe of a loaded record (its secrets already filled in). Blocking: run it on the
// blocking pool. `workdir` is the stdio program's working folder (the data folder).
McpProbeResult probe_server(const McpServer& server, const std::filesystem::path& workdir,
                            std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace pellakin::mcp
