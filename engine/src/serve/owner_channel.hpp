#pragma once
// owner.sock: the engine's owner calls every command of the table with a real handler, one JSON
// line {"cmd": NAME, "args": OBJECT} per request and one reply line each, shaped as /rpc shapes
// its replies. Only the engine's own user gets in; agent programs' sandboxes deny the socket.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/ipc/local_listener.hpp"

namespace pellakin::serve {

inline constexpr std::size_t max_owner_line_bytes = 37'748'736;  // as an /rpc body

// The data folder joined with "owner.sock".
std::filesystem::path owner_socket_path(const std::filesystem::path& data_dir);

// Why no owner socket can exist for this data folder (its path too long for a socket address),
// in a sentence that says what to do; nothing when it can.
std::optional<std::string> owner_socket_unusable(const std::filesystem::path& data_dir);

// Makes the socket afresh (any file at its path is replaced) and serves it until closed with
// ipc::close_local_listener, which removes it.
Result<ipc::LocalListenerPtr> open_owner_channel(const dispatch::CommandContext& ctx);

// The reply line (without its line feed) of one request line: the call is recorded in the
// trace by its command name only, then runs through the command table.
rt::Task<std::string> answer_owner_line(dispatch::CommandContext ctx, std::string line);

}  // namespace pellakin::serve
