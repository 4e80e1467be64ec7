#pragma once
// The engine as the client of a user's MCP server on a walled run's behalf: the run's bridge
// lists and calls that server's tools through the engine, so the server's headers or keys never
// reach the run, and each call's mode is judged here before it goes out. An HTTP server here; a
// stdio one in outside_stdio.hpp.
#include <nlohmann/json_fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/mcp/http_client.hpp"
#include "engine/src/mcp/servers.hpp"

namespace pellakin::mcp {

inline constexpr std::chrono::seconds outside_list_limit{30};
inline constexpr std::chrono::seconds outside_call_limit{600};

// The servers of an agent a walled run reaches this way (its record with its secrets filled in):
// an HTTP server, and a stdio server holding a key (any environment value), which the engine
// starts itself, outside the run's walls.
bool served_through_engine(const McpServer& server);

// The name the agent program gives the server's `tool` (`mcp__<server>__<tool>`, the tool's
// characters as `sanitize_tool_name` keeps them): what the modes and the owner's card go by.
std::string outside_tool_name(const McpServer& server, std::string_view tool);

enum class OutsideCall { call, ask_owner, refused };
// A per-tool "deny" refuses; "allow", or no mode of the tool's own under a server whose tools are
// "allow", calls; anything else goes to the owner first.
OutsideCall judge_outside_call(const McpServer& server, std::string_view tool);
// The refusal's text, as the permission prompt words it.
std::string outside_call_refused(const McpServer& server, std::string_view tool);

// `{"tools": [...]}`, each tool as the server describes it, from at most `max_tool_pages` pages
// of `tools/list`, each sent through `ask`, which gives the reply's result.
Result<Json> gather_tool_pages(const std::function<Result<Json>(const Json& request)>& ask);
// The `tools/call` request of `tool` (arguments that are no object sent as none).
Json tool_call_request(int64_t id, std::string_view tool, const Json& arguments);

// The same of an HTTP server, in a session of its own.
// Blocking. Errors never carry the server's header values or query.
Result<Json> list_outside_tools(const McpServer& server, std::chrono::seconds limit = outside_list_limit);
// The server's `tools/call` result as it gave it. Blocking; errors as above. `cancel` ends it
// early (its bridge gone), its connection closed.
Result<Json> call_outside_tool(const McpServer& server, std::string_view tool, const Json& arguments,
                               std::chrono::seconds limit = outside_call_limit, const CallCancel* cancel = nullptr);

}  // namespace pellakin::mcp
