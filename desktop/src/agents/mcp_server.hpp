#pragma once
// The read-only MCP server over the local time data, one JSON-RPC message a line on standard
// input and output. It never starts the window, the tray or the tracker.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop::agents {

// Fixed at start: a server left running past 04:00 keeps the day it started on.
struct McpContext {
  std::filesystem::path time_db;  // empty when no data folder could be found
  std::filesystem::path settings_file;
  std::string home;
  time::ZoneSetting zone;
  uint32_t today = 0;  // YYYYMMDD
};

// The data folder given, else the application's data folder under the user's home. Never a
// folder relative to the working folder unless given: a checkout could plant a time.db there.
McpContext mcp_context(const std::optional<std::string>& data_dir);

// Serves until the input ends, breaks or holds invalid UTF-8, or the output breaks.
void mcp_serve_stdio(const McpContext& context, std::istream& in, std::ostream& out);

}  // namespace pellakin::desktop::agents
