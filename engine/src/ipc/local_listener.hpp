#pragma once
// A listening Unix socket of the engine's own user in the data folder (ipc.sock, owner.sock):
// the folder 0700, a fresh socket file of mode 0600, and an accept loop that closes every
// connection of another user before anything is read from it.
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/ipc/line_reader.hpp"

namespace pellakin::ipc {

// The task that serves one accepted connection; the socket is bound to a strand of its own.
using ServeConnection = std::function<rt::Task<void>(std::shared_ptr<LocalSocket>)>;

class LocalListener;
using LocalListenerPtr = std::shared_ptr<LocalListener>;

// The bound of a socket path in bytes (the smallest address field, macOS's): a path must be
// shorter.
inline constexpr std::size_t max_local_socket_path = 104;

// Sets `folder` to 0700, replaces any file at `socket_path` with a listening socket of mode 0600
// and spawns the accept loop. The path must be shorter than max_local_socket_path and
// hold no zero byte.
Result<LocalListenerPtr> listen_local_socket(const std::filesystem::path& folder,
                                             const std::filesystem::path& socket_path, ServeConnection serve);

// Ends the accept loop and removes the socket file; connections already accepted go on.
// Returns once the listening socket is closed.
void close_local_listener(const LocalListenerPtr& listener);

// Whether the peer of a connected local socket runs as this process's effective user.
bool peer_is_same_user(int fd);
// The process id of that peer as this process sees it, when the system tells one.
std::optional<int> peer_pid(int fd);

}  // namespace pellakin::ipc
