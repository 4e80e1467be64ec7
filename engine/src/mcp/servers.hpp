#pragma once
// The user's outside MCP servers: one `mcp_servers` row each (a program over standard input and
// output, or a server over HTTP), and the `agent_mcp` grants. Every change goes through the
// checks here, whoever makes it. All functions take a connection whose lock the caller holds.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent/agent.hpp"

namespace pellakin::mcp {

struct McpServer {
  std::string id;
  std::string name;
  std::string kind;  // "stdio" or "http"
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::string tools = "allow";  // "allow" or "ask"
  bool enabled_by_default = false;
  int64_t created_at = 0;
  std::map<std::string, std::string> tool_modes;  // tool -> "allow", "ask" or "deny"
  bool operator==(const McpServer&) const = default;
};

// A request to create (no id) or change a server.
struct McpServerInput {
  std::optional<std::string> id;
  std::string name;
  std::string kind;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> tools;
  std::optional<bool> enabled_by_default;
  std::optional<std::map<std::string, std::string>> tool_modes;
};

// 1 to 32 ASCII letters, digits, "-" or "_", and not "pellakin" in any letter case.
bool valid_server_name(std::string_view name);
// http:// or https://, then a host of letters, digits and ".-_:" (or [IPv6]), an optional port
// of at most 65535 and a path; no white space, control character, "#" or "@".
bool accepts_http_address(std::string_view text);

Result<std::optional<McpServer>> load_mcp_server(sqlite::Database& db, std::string_view id);
// Every server, by name without regard to letter case.
Result<std::vector<McpServer>> load_mcp_servers_locked(sqlite::Database& db);

// The servers granted to the agent through `agent_mcp`, by name.
Result<std::vector<McpServer>> load_agent_mcp_servers_locked(sqlite::Database& db, std::string_view agent_id);
// Its default tool mode or any per-tool mode is "ask".
bool mcp_server_needs_ask(const McpServer& server);
// Any per-tool mode is "deny".
bool server_has_denied_tool(const McpServer& server);

// Checks the input in a fixed order ("Invalid server name", "Server name is taken", "Vault
// references are not supported here", "Invalid tools mode", "Invalid URL", "Invalid header",
// "Command is required", "Invalid environment variable", "Invalid server kind", "Invalid tool
// name", "Unknown MCP server") and stores it; nothing is written when a check fails.
Result<McpServer> validate_mcp_server(sqlite::Database& db, const McpServerInput& input);

// Deletes the server and with it its grants; the agents that held it, or "Unknown MCP server".
Result<std::vector<std::string>> remove_mcp_server_locked(sqlite::Database& db, std::string_view id);

// Replaces the agent's grants in one transaction ("agent not found", "Unknown MCP server"; a
// failure leaves the old grants) and gives the agent afterwards.
Result<agent::Agent> agent_mcp_update_locked(sqlite::Database& db, const std::string& agent_id,
                                             const std::vector<std::string>& server_ids);

// The JSON form: id, name, kind, command, args, env, url, headers, tools, enabledByDefault,
// createdAt, toolModes.
Json mcp_server_json(const McpServer& server);

}  // namespace pellakin::mcp
