#pragma once
// The engine commands over outside MCP servers: the suggested catalogue, listing, saving and
// deleting servers, an agent's grants, and trying a server out. Replies mask every environment
// and header value.
#include <nlohmann/json_fwd.hpp>

#include <span>

#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::mcp {

// The sixteen suggested servers: id, name, description, kind, command, args, url, envKeys,
// headerKeys, docsUrl. Adding one is the owner's own step: nothing here starts anything.
Json mcp_catalog_json();

Result<dispatch::BlockingJob> list_mcp_catalog_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> list_mcp_servers_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
// save_mcp_server's arguments, each declared once with the member of McpServerInput it fills.
std::span<const dispatch::ArgSpec> save_mcp_server_args();
Result<dispatch::BlockingJob> save_mcp_server_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> delete_mcp_server_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> set_agent_mcp_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
// Loads the record under the lock, then probes it on the blocking pool ("Unknown MCP server"
// for an id without a record; a failed probe is an answer with `ok` false).
rt::Task<dispatch::CommandReply> probe_mcp_server_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::mcp
