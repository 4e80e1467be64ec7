#pragma once
// The run's MCP configuration: the engine's own server entry (the engine again in its `mcp`
// mode on ipc.sock), merged with the agent's outside servers into one `mcpServers` document,
// and the MCP tool names the agent program may use without asking or never.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/core/core_handle.hpp"
#include "engine/src/vault/composio_session.hpp"
#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/mcp/servers.hpp"
#include "engine/src/turn/launch/mcp_session.hpp"
#include "engine/src/turn/launch/mcp_tool_rules.hpp"

namespace pellakin::turn {

// Set in the bridge's own environment through the configuration file, never in an argument.
inline constexpr std::string_view kBridgeTokenVar = "PELLAKIN_BRIDGE_TOKEN";

struct RunMcpConfig : McpToolRules {
  std::vector<mcp::McpServer> codex_servers;
  // A walled codex run's HTTP servers, through the engine (its token is `bridge_token`).
  std::optional<OutsideBridge> codex_bridge;
  // The document itself (compact JSON) or the path of the file that holds it.
  std::optional<std::string> mcp_config;
  std::optional<std::filesystem::path> settings_path;  // filled by the provider turn
  std::optional<std::filesystem::path> mcp_temp_file;  // removed by the caller at run end
  std::optional<std::string> mcp_file_text;            // what that file holds, so it is not read back
  std::optional<std::string> bridge_token;             // forgotten by the caller at run end
  // One sentence each for the chat: a server left out of the run, and why.
  std::vector<std::string> notices;
};

// The engine's entry: its document and the token that names this run to the local socket.
struct EngineEntry {
  std::string document;
  std::string token;
};

struct EngineEntryInput {
  std::optional<int64_t> channel;
  std::optional<int64_t> task;
  // The coding wall gives this (service) agent the whole computer.
  bool whole_computer = false;
};

// A claude agent with access "edit", coding on and shell access "auto" or "ask".
bool ask_first_mode(const agent::Agent& agent);
bool has_ask_first_servers(std::string_view access, const std::vector<mcp::McpServer>& servers);
// PELLAKIN_VORN_BIN when it names a regular file.
std::optional<std::string> page_reader_bin();

// Nothing when the engine's server cannot be offered to this agent. Registers the run's bridge
// token in the engine state.
std::optional<EngineEntry> engine_mcp_server_entry(core::Core& core, const agent::Agent& agent,
                                                   const EngineEntryInput& input);
void forget_bridge_token(core::Core& core, const std::string& token);

Result<RunMcpConfig> mcp_servers_config(core::Core& core, const agent::Agent& agent,
                                        const std::optional<EngineEntry>& engine_entry, int64_t task_id,
                                        const std::optional<RunMcpToken>& run_token = std::nullopt);

Result<RunMcpConfig> finish_run_mcp_config(core::Core& core, Result<RunMcpConfig> config, bool voice_turn,
                                           const std::optional<EngineEntry>& engine_entry);

// The configuration's document: the inline text, or the text written to its file (read from
// the file only when the text is not at hand).
std::optional<std::string> run_mcp_document(const RunMcpConfig& config);

void allow_followup_tools(RunMcpConfig& config);
void allow_goal_tools(RunMcpConfig& config);

}  // namespace pellakin::turn
