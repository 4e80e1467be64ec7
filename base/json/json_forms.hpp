#pragma once
// Small conversions between JSON values and fixed shapes, for the MCP tool server, the
// agent-protocol client, the connector and the decision assist. Each gives nothing for a value
// of the wrong shape; none reports an error text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"

namespace pellakin::json {

// The longest line an MCP server of ours reads over standard input (8 MiB and one byte): the
// rest of a longer line is skipped and what was kept cannot parse.
inline constexpr std::size_t max_mcp_line_bytes = 8'388'609;

// The text of an object's "id", borrowed from the value.
std::optional<std::string_view> json_id_str(const Json& value);

// An MCP content block from one element of a reply's "__content" list: {"type":"text","text"}
// or {"type":"image","data","mimeType"}, nothing copied beyond those keys.
std::optional<Json> mcp_content_block(const Json& item);

// The MCP protocol version an `initialize` request with these params is answered with: the
// client's own when it is one of the released versions, `server_default` otherwise (no version
// given, or one the server does not speak), as the protocol's version negotiation asks.
std::string mcp_protocol_version(const Json& params, std::string_view server_default);

// The text entries of an object in key order, each text cut to its first 4,096 characters.
std::vector<std::pair<std::string, Json>> clipped_string_entries(const Json& value);

// One scored option of a decision reply: its "value" (any JSON, null included) and its
// "probability", a number from 0 to 1.
std::optional<std::pair<Json, double>> json_value_probability(const Json& item);

}  // namespace pellakin::json
