#pragma once
// The engine's own MCP server as an agent program sees it: JSON-RPC, one object per line, on the
// bridge's standard input and output. Tool calls are forwarded to the running engine over
// ipc.sock; `read_page` is answered here. No state is kept between requests.
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/mcp/tool_calls.hpp"

namespace pellakin::ipc {

struct BridgeOptions {
  std::string socket;  // the engine's ipc.sock
  std::string agent;   // sent as `agent` in every engine request
  mcp::ToolOptions tools;
  std::optional<int64_t> task;
};

inline constexpr std::size_t max_bridge_line = 8'388'609;

// Serves requests until the end of `in_fd`; an error is a read or write failure.
Result<void> mcp_bridge(int in_fd, int out_fd, const BridgeOptions& options);

// The answer line (without its line feed) for one input line, or nothing for a line that gets
// no answer (unreadable, a notification, no method).
std::optional<std::string> bridge_answer(std::string_view line, const BridgeOptions& options);

Json telegram_post_def();
Json read_page_def();

}  // namespace pellakin::ipc
