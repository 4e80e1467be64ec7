#pragma once
// A walled run's calls of the user's HTTP MCP servers and stdio servers holding keys, made by the
// engine: the run's bridge for such a server sends `outside_mcp` with the MCP method
// ("tools/list" or "tools/call") and its params; the engine checks the server is the token's
// agent's, judges the tool's mode (the owner's word through the approval path where it asks) and
// speaks to the server itself (a stdio server's program the one it runs for that run).
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/ipc/connection.hpp"

namespace pellakin::ipc {

inline constexpr std::string_view outside_mcp_op = "outside_mcp";

// The reply line's JSON (no line feed): {"result": the MCP result} or {"error": text}; nothing
// when the client left while the owner was asked. `token`: the request's bridge token (nothing
// or an unregistered one is refused); the server must be one its run was given this way and
// still the agent's, when the call is asked for and again when it goes out.
rt::Task<std::optional<std::string>> serve_outside_request(LocalSocket& socket, bool input_buffered,
                                                           const core::CorePtr& core, const Json& request,
                                                           std::optional<std::string> token);

}  // namespace pellakin::ipc
