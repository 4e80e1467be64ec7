#pragma once
// Who speaks on ipc.sock. Each MCP bridge presents its run's token with every request, and the
// engine holds the request to the agent, task and channel the token was registered for, so one
// agent's program cannot act in another agent's name.
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::core {
struct IpcState;
}

namespace pellakin::ipc {

// The request key that carries the token; the bridge adds it and the engine takes it off.
inline constexpr std::string_view bridge_token_key = "bridge_token";

// The connection reads each line once: its value (nothing when it is not JSON, which a line
// nested deeper than the reader's limit is not), then admits that value, taking the token off in
// place. While tokens are not required, a line without one passes. Otherwise only the
// heavy-build lock's requests, which the tool-call hook makes without the bridge, pass without a
// token (a computer stop too is held to its token's agent); a line that is not JSON is
// "invalid request". With a token, the token must be registered, and the `agent` the line
// names, an integer `task` and an integer `channel` must be the token's own, and the op must be
// one the bridge was started for (team ops need --collab, an approval --ask, a computer call
// --computer; a token that serves only its run's outside servers takes `outside_mcp` alone).
// Answers the agent the token speaks for (none where the line passed without one).
std::optional<Json> read_bridge_line(const core::IpcState& ipc, std::string_view line);
Result<std::optional<std::string>> admit_bridge_request(core::IpcState& ipc, std::optional<Json>& request);
// The token a request carries (text only), before `admit_bridge_request` takes it off.
std::optional<std::string> request_token(const Json& request);
// What a registered token speaks for; nothing once its run has ended.
std::optional<core::BridgeIdentity> token_identity(core::IpcState& ipc, std::string_view token);

}  // namespace pellakin::ipc
