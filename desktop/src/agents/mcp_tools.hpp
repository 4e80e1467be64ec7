#pragma once
// The time MCP server's two tools: the user's tracked time per local day and the agents' work.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "desktop/src/agents/mcp_server.hpp"
#include "desktop/src/agents/usage_report.hpp"

namespace pellakin::desktop::agents {

// Bad arguments answer a JSON-RPC error; a failed read answers a tool result marked as an error.
struct ToolError {
  enum class Kind { invalid_params, failed };
  Kind kind = Kind::failed;
  std::string text;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

Json tool_definitions();

// `agents` picks agents_summary over time_summary; `arguments` is null or an object.
ToolResult<Json> run_time_tool(bool agents, const Json& arguments, const McpContext& context);

// The day YYYYMMDD under `key`, or `fallback` when the arguments hold none (or null).
ToolResult<uint32_t> day_argument(const Json& arguments, std::string_view key, uint32_t fallback);

// The settings file's "project_map"; empty when the file is missing or damaged, or any value is
// neither a text nor null.
std::map<std::string, std::optional<std::string>> read_project_map(const std::filesystem::path& settings_file);

// Hours and dollars with two decimals.
Json agents_summary_json(const AgentUsageReport& report, uint32_t from, uint32_t to);

// "YYYY-MM-DD".
std::string format_day(uint32_t day);

}  // namespace pellakin::desktop::agents
