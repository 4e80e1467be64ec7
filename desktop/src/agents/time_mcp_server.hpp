#pragma once
// The read-only MCP server over the local time data, one JSON-RPC message a line on standard
// input and output.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace pellakin::desktop::agents {

struct McpTimePaths {
  std::filesystem::path time_db;
  std::filesystem::path settings_file;
  std::string home;
};

// The data folder given, else the application's data folder under HOME.
McpTimePaths mcp_time_paths(const std::optional<std::string>& data_dir);

// Serves until the input ends or breaks, or the output breaks.
void mcp_serve_stdio(const McpTimePaths& paths, std::istream& in, std::ostream& out);

}  // namespace pellakin::desktop::agents
