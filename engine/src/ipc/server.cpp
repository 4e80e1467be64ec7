#include "engine/src/ipc/server.hpp"

#include "engine/src/ipc/connection.hpp"
#include "engine/src/ipc/local_listener.hpp"

#include <utility>

namespace pellakin::ipc {
namespace {

rt::Task<void> serve_bridge(core::CorePtr core, std::shared_ptr<LocalSocket> socket) {
  std::chrono::milliseconds limit = core->ipc.line_timeout;
  co_await handle_ipc_connection(*socket, core, limit);
}

}  // namespace

std::filesystem::path ipc_socket_path(const core::Core& core) { return core.data_dir / "ipc.sock"; }

Result<void> start_ipc_server(const core::CorePtr& core) {
  return core->ipc.started.with([&](bool& started) -> Result<void> {
    if (started) return {};
    // Kept until the engine stops: bridges of runs reach it until the last run ended.
    auto listening = listen_local_socket(core->data_dir, ipc_socket_path(*core),
                                         [core](std::shared_ptr<LocalSocket> socket) { return serve_bridge(core, std::move(socket)); });
    if (!listening) return std::unexpected(std::move(listening.error()));
    started = true;
    core->ipc.listener.with([&](auto& held) { held = std::move(*listening); });
    return {};
  });
}

void stop_ipc_server(core::Core& core) {
  auto listener = core.ipc.listener.with([](auto& held) { return std::exchange(held, nullptr); });
  if (listener) close_local_listener(listener);
}

}  // namespace pellakin::ipc
