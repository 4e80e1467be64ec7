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
#include "base/json/json_forms.hpp"
#include "engine/src/ipc/bridge_client.hpp"
#include "engine/src/ipc/bridge_message.hpp"
#include "engine/src/mcp/tool_calls.hpp"

namespace pellakin::ipc {

struct BridgeOptions {
  std::string socket;  // the engine's ipc.sock
  std::string agent;   // sent as `agent` in every engine request
  mcp::ToolOptions tools;
  std::optional<int64_t> task;
  // The only hosts `read_page` opens, where the run's network is held to them (--hosts).
  std::optional<std::vector<std::string>> page_hosts;
  // The user's HTTP MCP server of this name, whose tools this bridge offers in place of the
  // engine's own: the engine lists and calls them (--server), so its headers stay out of the run.
  std::optional<std::string> outside_server;
};

inline constexpr std::size_t max_bridge_line = json::max_mcp_line_bytes;

// Serves requests until the end of `in_fd`; an error is a read or write failure. Tool listings
// and calls run beside the reading, each on a worker of its own, so that a question waiting for
// the owner holds up neither `ping` nor a cancellation.
Result<void> mcp_bridge(int in_fd, int out_fd, const BridgeOptions& options);

// The answer line of a work item; nothing when it was cancelled. `cancel` may be null.
std::optional<std::string> bridge_work_answer(const BridgeWork& work, const BridgeOptions& options,
                                              RequestCancel* cancel);

Json telegram_post_def();
Json read_page_def();

}  // namespace pellakin::ipc
