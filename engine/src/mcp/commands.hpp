#pragma once
// The engine commands over outside MCP servers: the suggested catalogue, listing, saving and
// deleting servers, an agent's grants, and trying a server out. Replies mask every environment
// and header value.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::mcp {

// The sixteen suggested servers: id, name, description, kind, command, args, url, envKeys,
// headerKeys, docsUrl. Adding one is the owner's own step: nothing here starts anything.
Json mcp_catalog_json();

Result<dispatch::BlockingJob> list_mcp_catalog_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> list_mcp_servers_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
// save_mcp_server's arguments, each declared once with the member of McpServerInput it fills.
inline constexpr auto save_mcp_server_args = dispatch::arg_fields<McpServerInput>({
    dispatch::arg<&McpServerInput::id>("id", dispatch::TextUse::system),
    dispatch::arg<&McpServerInput::name>("name", dispatch::TextUse::system),
    dispatch::arg<&McpServerInput::kind>("kind"),
    dispatch::arg<&McpServerInput::command>("command", dispatch::TextUse::argument),
    dispatch::arg<&McpServerInput::args>("args", dispatch::TextUse::argument),
    dispatch::arg<&McpServerInput::env>("env", dispatch::TextUse::argument),
    dispatch::arg<&McpServerInput::url>("url"),
    dispatch::arg<&McpServerInput::headers>("headers"),
    dispatch::arg<&McpServerInput::tools>("tools"),
    dispatch::arg<&McpServerInput::enabled_by_default>("enabled_by_default"),
    dispatch::arg<&McpServerInput::tool_modes>("tool_modes"),
});
Result<dispatch::BlockingJob> save_mcp_server_command(const dispatch::CommandContext& ctx, McpServerInput input);
Result<dispatch::BlockingJob> delete_mcp_server_command(const dispatch::CommandContext& ctx, dispatch::TextIdRequest r);

Result<dispatch::BlockingJob> set_agent_mcp_command(const dispatch::CommandContext& ctx, dispatch::AgentNamesRequest r);
// Loads the record under the lock, then probes it on the blocking pool ("Unknown MCP server"
// for an id without a record; a failed probe is an answer with `ok` false).
rt::Task<dispatch::CommandReply> probe_mcp_server_command(dispatch::CommandContext ctx, dispatch::TextIdRequest r);

}  // namespace pellakin::mcp
