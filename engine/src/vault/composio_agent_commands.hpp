#pragma once
// The per-agent Composio rows of the command table: an agent's tool choice, and setting it.
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "engine/src/vault/composio_session.hpp"

namespace pellakin::vault {

struct PickedTool {
  std::string slug;
  std::string toolkit;
  std::optional<std::string> mode;
};

Result<std::vector<PickedTool>> read_picked_tools(const Json& value);
// {agentId, tools, allowReads, sessionId, ready, error}, in that order.
std::string agent_composio_view_json(core::Core& core, const std::string& agent_id, const AgentConfig& config);

Result<dispatch::BlockingJob> composio_agent_command(const dispatch::CommandContext& ctx, dispatch::AgentRequest r);
// The agent's whole tool choice; without `allow_reads` the stored toolkits whose read tools run
// unasked stay.
struct AgentComposioChoice {
  std::string agent_id;
  std::vector<PickedTool> tools;
  std::optional<std::vector<std::string>> allow_reads;
};
inline constexpr auto set_agent_composio_args = dispatch::arg_fields<AgentComposioChoice>({
    dispatch::arg<&AgentComposioChoice::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::record_arg<&AgentComposioChoice::tools, read_picked_tools>("tools"),
    dispatch::arg<&AgentComposioChoice::allow_reads>("allow_reads"),
});
rt::Task<dispatch::CommandReply> set_agent_composio_command(dispatch::CommandContext ctx, AgentComposioChoice choice);

}  // namespace pellakin::vault
