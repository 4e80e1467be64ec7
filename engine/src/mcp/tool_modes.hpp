#pragma once
// The mode of one outside MCP tool call: which of the agent's servers a tool name belongs to,
// the per-tool mode that applies, and which match decides when several servers match.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/mcp/servers.hpp"

namespace pellakin::mcp {

struct McpToolMatch {
  const McpServer* server = nullptr;
  std::string rest;                 // the tool's own name, as the agent program sent it
  std::optional<std::string> mode;  // the per-tool mode, when one is set for this tool
};

// Every character other than an ASCII letter, digit or "-" becomes "_".
std::string sanitize_tool_name(std::string_view name);

// `name` as sent; the server matches when the name, with "-" as "_", begins with "mcp__", the
// server's name with "-" as "_", and "__", and something follows.
std::optional<McpToolMatch> match_mcp_tool(std::string_view name, const McpServer& server);

// The stricter match first ("deny", then "ask", then the rest); among equals the longer server
// name. Sort the matches stably by it and let the first decide.
bool mcp_match_before(const McpToolMatch& a, const McpToolMatch& b);

// The strictest match among the servers, or nothing when no server matches.
std::optional<McpToolMatch> decisive_mcp_match(std::string_view name, const std::vector<McpServer>& servers);

}  // namespace pellakin::mcp
