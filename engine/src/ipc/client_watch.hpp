#pragma once
// The watch on a connection while a long request runs: more input stops the watch (it stays in
// the socket for the next read); the end of the stream or an error means the client has gone.
#include <functional>
#include <memory>

#include "engine/src/core/notify.hpp"
#include "engine/src/ipc/connection.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::ipc {

struct ClientWatch {
  bool stop = false;      // the request has ended; the watch is being called off
  bool gone = false;      // the client left first
  bool finished = false;  // the watch no longer touches the socket
  core::Notify done;
};

// Watches until stopped; `on_gone` runs once when the client leaves first.
rt::Task<void> watch_client(LocalSocket& socket, std::shared_ptr<ClientWatch> watch, std::function<void()> on_gone);
// Calls the watch off and waits until it no longer touches the socket.
rt::Task<void> end_client_watch(LocalSocket& socket, std::shared_ptr<ClientWatch> watch);

}  // namespace pellakin::ipc
