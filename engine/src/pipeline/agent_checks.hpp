#pragma once
// Small checks that run, sandbox, connector and permission paths ask before they act: whether the
// engine runs as the desktop application's runner, how much of the computer the owner lets the
// service's agents use, and which MCP server a reported tool name belongs to.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/core/core.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::pipeline {

// The runner host adds its data folder; nothing removes it. Paths compare by their components,
// so repeated separators, "." components and a trailing separator make no difference.
void register_runner_data_dir(const std::filesystem::path& data_dir);
bool runner_mode(const core::Core& core);

// "full" or "whole" exactly as stored; anything else (no value, an error, another case) "protected".
std::string computer_access_setting(core::Core& core);

// Every character that is not an ASCII letter, digit or "-" becomes "_" (one per character).
std::string sanitize_tool_name(std::string_view text);

struct McpToolMatch {
  const mcp::McpServer* server = nullptr;
  std::string rest;                 // the tool name after the server prefix, as sent
  std::optional<std::string> mode;  // the matching per-tool entry's mode
};

// `name` as the agent program sent it and `normalized` (every "-" made "_"); none when the name
// does not start with "mcp__<server>__" or ends right there.
std::optional<McpToolMatch> match_mcp_tool(std::string_view name, std::string_view normalized, const mcp::McpServer& server);

// Stricter first (deny, ask, other), then the longer server name.
bool mcp_match_order(const McpToolMatch& a, const McpToolMatch& b);

}  // namespace pellakin::pipeline
