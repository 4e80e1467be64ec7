#pragma once
// An agent's outside MCP servers made ready for a session: named vault secrets put in (or the
// server left out), the run's own token put into its server's authorization headers, and the
// `mcpServers` array that agent-protocol agents get.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::turn {

inline constexpr std::string_view kComposioPlaceholder = "{{vault:COMPOSIO_API_KEY}}";

// "{{vault:NAME}}": at least 10 bytes.
bool is_vault_placeholder(std::string_view value);

// The Composio key comes from the per-data-folder cache, else from the secret store (then
// cached). A server that needs a secret it cannot get, or names any other vault entry, is left
// out; the others keep their order.
std::vector<mcp::McpServer> resolve_mcp_server_secrets(core::Core& core, std::vector<mcp::McpServer> servers);

// The run's (server name, token), as the service connector keeps it for a handed-over run.
using RunMcpToken = std::pair<std::string, std::string>;
// The task's entry of the engine's run token table, when the connector gave it one.
std::optional<RunMcpToken> run_mcp_token_of(core::Core& core, int64_t task_id);
// Every "authorization" header (any letter case) of the named server becomes "Bearer <token>".
std::vector<mcp::McpServer> apply_run_mcp_bearer(const std::optional<RunMcpToken>& token,
                                                 std::vector<mcp::McpServer> servers);

// A walled run whose program gets no entry of the engine's own (codex, an agent-protocol
// program) reaches the user's HTTP servers through the engine's bridge as claude's does: one
// stdio entry per server, `pellakin mcp … --server NAME` with the run's token in its
// environment, the address and headers kept with that token.
struct OutsideBridge {
  std::string command;            // the engine's program
  std::vector<std::string> args;  // "mcp --socket S --agent A [--task T]"; each entry adds "--server NAME"
  std::string token;
  std::vector<std::string> servers;  // the bridged servers' names, in their order
  std::vector<std::string> notices;  // a stdio server left out, and why, as a sentence for the chat
};
// Registers the token of a bridge to `bridged` (as resolved for the run: their secrets and the
// run's own bearer; HTTP servers and stdio servers holding keys, whose programs the engine starts
// in walls of their own as for claude's runs), forgotten with `forget_bridge_token` at the run's
// end. Nothing when there is none, or when the engine's program cannot be named (the caller then
// gives the run none of them).
std::optional<OutsideBridge> outside_bridge(core::Core& core, const agent::Agent& agent, std::optional<int64_t> task,
                                            const std::vector<mcp::McpServer>& bridged);
// `outside_bridge` for the servers of `servers` served through the engine, which it takes out of
// the list (dropped where no bridge can be made).
std::optional<OutsideBridge> bridge_outside_servers(core::Core& core, const agent::Agent& agent,
                                                    std::optional<int64_t> task, std::vector<mcp::McpServer>& servers);
// The arguments of the bridge's entry for `server`.
std::vector<std::string> outside_bridge_args(const OutsideBridge& bridge, const std::string& server);

// The servers a walled agent-protocol session with `access` reaches through the engine: its HTTP
// servers (where it takes them) and its stdio servers holding keys.
std::vector<mcp::McpServer> acp_bridged_servers(const std::vector<mcp::McpServer>& servers, std::string_view access,
                                                bool accepts_http);
// The `mcpServers` array of an agent-protocol session. A `walled` session's HTTP servers and
// stdio servers holding keys come as `bridge`'s stdio entries, never with their address, headers
// or environment (none without a bridge).
Json acp_mcp_servers(const std::vector<mcp::McpServer>& servers, std::string_view access, bool accepts_http,
                     bool walled = false, const std::optional<OutsideBridge>& bridge = std::nullopt);

// A stdio server's program (its command, found along `path_value` when bare) and the arguments
// it is given (a script: `node /opt/server/index.js`), appended to `out`: what a run that starts
// it is shown.
void add_mcp_server_programs(const mcp::McpServer& server, const std::string& path_value,
                             std::vector<std::string>& out);

// Those of the stdio servers an agent-protocol session with `access` is given: the program starts
// them inside its own walls; and the engine's program, the bridge of its HTTP servers.
std::vector<std::string> acp_mcp_server_programs(const std::vector<mcp::McpServer>& servers, std::string_view access,
                                                 const std::string& path_value);

}  // namespace pellakin::turn
