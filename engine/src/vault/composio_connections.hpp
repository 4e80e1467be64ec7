#pragma once
// The owner's connected accounts at Composio: listing, reading, connecting a toolkit (with a
// watch that announces the sign-in's outcome once) and disconnecting.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::vault {

struct ComposioConnection {
  std::string id;
  std::string toolkit;
  std::string status;
  std::optional<std::string> status_reason;
  std::optional<std::string> created_at;
  std::optional<std::string> alias;
};

std::optional<ComposioConnection> parse_connection(const Json& item);
Json connection_json(const ComposioConnection& connection);
// The next page's cursor as it goes into the address (percent-encoded, so a base64 cursor
// keeps its "+" and "/").
std::string connection_cursor_query(std::string_view cursor);

rt::Task<dispatch::CommandReply> composio_connections_command(dispatch::CommandContext ctx, dispatch::Args);

// One Composio connection.
struct ConnectionRef {
  std::string connection_id;
};
inline constexpr auto connection_ref_args = dispatch::arg_fields<ConnectionRef>(
    {dispatch::arg<&ConnectionRef::connection_id>("connection_id", dispatch::TextUse::system)});
rt::Task<dispatch::CommandReply> composio_connection_command(dispatch::CommandContext ctx, ConnectionRef r);

rt::Task<dispatch::CommandReply> composio_connect_command(dispatch::CommandContext ctx, dispatch::TextRequest r);

rt::Task<dispatch::CommandReply> composio_disconnect_command(dispatch::CommandContext ctx, ConnectionRef r);

}  // namespace pellakin::vault
