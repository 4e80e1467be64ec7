#pragma once
// The conversation on one accepted connection of ipc.sock: one JSON request per line, one JSON
// reply line each, lines of at most 262,144 bytes that must arrive within the line time-out.
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"

#include "engine/src/core/core.hpp"
#include "engine/src/ipc/line_reader.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::ipc {

// Serves the connection until the end of the stream, an over-long line, a time-out or an
// input/output error; then stops sending (the peer reads end of stream). The socket must be
// bound to a strand of its own.
rt::Task<void> handle_ipc_connection(LocalSocket& socket, const core::CorePtr& core,
                                     std::chrono::milliseconds line_timeout);

// The task rewrite: when the line is an object whose integer `task` has a stand-in, the line
// re-encoded with the stand-in's id (its line feed kept); otherwise the line unchanged.
std::string rewrite_task(core::Core& core, std::string line);
// The same on the line's value, in place; true when it changed.
bool rewrite_task(core::Core& core, std::optional<Json>& value);

// The reply (compact JSON, no line feed) of one complete request line, the request families
// tried in their fixed order. The connection serves goal lines off its task and permission
// prompts and questions itself (they wait for the owner); here the latter get "invalid request".
// The line's value is given as the connection read it (nothing: not JSON).
std::string route_parsed_request(core::Core& core, const std::optional<Json>& value);

}  // namespace pellakin::ipc
