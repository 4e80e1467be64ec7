#pragma once
// The engine's own tools as the `pellakin mcp` bridge routes them: a tool call becomes one engine
// request for ipc.sock, and the engine's answer becomes the MCP tool result.
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::mcp {

// The bridge's start options that choose which tools are offered and routed.
struct ToolOptions {
  std::optional<int64_t> channel;
  bool collab = false;
  bool ask = false;
  bool computer = false;
};

// A copy of the request that carries `task` when the request belongs to the bridge's task.
Json request_with_task(const Json& request, std::optional<int64_t> task);

// The engine request for a `tools/call` (its `params`), or the argument error shown to the agent.
Result<Json> tool_call_request(std::string_view agent, const ToolOptions& options, const Json& params);

// What an "approval" request carries for the `input` argument of `approve`: unchanged up to
// 64 KiB of JSON, else only its string members, each cut to 4,096 characters.
Json approval_input(const Json& input);

// The MCP tool result (`content`, `isError`) for an engine answer or an error text.
Json tool_result_content(const Result<Json>& outcome);

}  // namespace pellakin::mcp
