#pragma once
// The local socket ipc.sock in the data folder, through which the engine's own bridge children
// ask it for work. Started on demand and kept until the engine stops.
#include <filesystem>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::ipc {

// The data folder joined with "ipc.sock".
std::filesystem::path ipc_socket_path(const core::Core& core);

// Idempotent: the first successful call sets the data folder to 0700, replaces any file at the
// socket path with a listening socket of mode 0600 and spawns the accept loop on the shared
// runtime; later calls return at once. A failure leaves the server unstarted, so the next call
// tries again. Connections of another user are closed before anything is read.
Result<void> start_ipc_server(const core::CorePtr& core);

// Closes the socket and removes its file, once the runs have ended; it is not started again.
void stop_ipc_server(core::Core& core);

}  // namespace pellakin::ipc
