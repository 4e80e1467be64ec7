#pragma once
// Each agent's Composio tool choice and the tool-router session that serves it, stored in the
// setting "composio.agent.<id>"; the session is made anew when the picked slugs change.
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::vault {

struct AgentToolRow {
  std::string slug;
  std::string toolkit;
  std::string mode;
};

struct AgentConfig {
  std::vector<AgentToolRow> tools;
  std::vector<std::string> allow_reads;
  std::optional<std::string> session_id;
  std::optional<std::string> mcp_url;
  std::string session_for;
  std::optional<int64_t> config_version;
  std::optional<std::string> error;
};

// Tools a session always offers and no agent may pick.
inline constexpr std::string_view kComposioMetaTools[] = {
    "COMPOSIO_SEARCH_TOOLS", "COMPOSIO_MANAGE_CONNECTIONS", "COMPOSIO_MULTI_EXECUTE_TOOL",
    "COMPOSIO_REMOTE_WORKBENCH", "COMPOSIO_REMOTE_BASH_TOOL"};

std::string composio_agent_key(std::string_view agent_id);
// An unreadable setting reads as no choice.
AgentConfig parse_agent_config(std::string_view text);
std::string agent_config_json(const AgentConfig& config);
// Each row's slug, toolkit and mode.
Json agent_tool_rows_json(const std::vector<AgentToolRow>& tools);
AgentConfig composio_agent_session(core::Core& core, const std::string& agent_id);
// No tools: the setting is removed.
Status save_composio_session(core::Core& core, const std::string& agent_id, const AgentConfig& config);

std::string tools_signature(const std::vector<AgentToolRow>& tools);
bool session_is_current(const AgentConfig& config);

// Creates a session for the picked tools and records it in `config`; the session it replaces is
// deleted at the service. A failure leaves `config` as it was.
rt::Task<Status> composio_session(std::shared_ptr<core::Core> core, std::string key, AgentConfig& config);

}  // namespace pellakin::vault
