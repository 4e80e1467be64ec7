#pragma once
// The MCP bridge's reading of one line of its standard input: what JSON-RPC asks of it, and the
// answers that need no engine (initialize, ping, the protocol's errors).
#include <nlohmann/json_fwd.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.hpp"

namespace pellakin::ipc {

// What one input line asks of the bridge.
struct BridgeSilent {};  // nothing to answer: a notification, a response, an empty line
struct BridgeReply {     // an answer at once (without its line feed)
  std::string line;
};
struct BridgeWork {  // tools/list or tools/call, which ask the engine
  Json id;
  std::string method;
  Json params;
};
struct BridgeCancel {  // notifications/cancelled: the request to withdraw
  Json request_id;
};
using BridgeMessage = std::variant<BridgeSilent, BridgeReply, BridgeWork, BridgeCancel>;

// A line that is not JSON is answered -32700 "Parse error" and one that is no request (a batch,
// a null or missing id with no method, a method that is not a text) -32600 "Invalid Request",
// with a null id where the request's own cannot be told.
BridgeMessage read_bridge_message(std::string_view line);
// The answer to a line longer than the bridge reads (`max_line` bytes): -32700 "Parse error",
// a null id and the limit in the error's data, whatever the line's first bytes say.
std::string bridge_line_too_long(std::size_t max_line);
// The success line of a request (keys in byte order, without its line feed).
std::string bridge_result_line(const Json& id, Json result);
// A request's error line (without its line feed).
std::string bridge_error_line(const Json& id, int code, std::string_view message);
// JSON-RPC's code for a call whose arguments the method cannot take.
inline constexpr int invalid_params_code = -32602;

}  // namespace pellakin::ipc
