#include "engine/src/ipc/heavy_build_client.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/approvals/heavy_build_lock_request.hpp"
#include "engine/src/core/data_folder.hpp"
#include "engine/src/ipc/bridge_client.hpp"

namespace pellakin::ipc {

approvals::HeavyBuildLockCalls heavy_build_lock_calls(approvals::HeavyBuildWait wait) {
  if (!approvals::inside_sandbox()) {
    return {
        .acquire = [wait](const std::string& id, const std::string& session) {
          return approvals::acquire_heavy_build_lock(id, session, wait);
        },
        .release = [](const std::string& id) { approvals::release_heavy_build_lock(id); },
    };
  }
  // An engine out of reach lets the build go ahead, as a lock folder that cannot be had does.
  auto data = core::default_data_dir();
  std::string socket = data ? (*data / "ipc.sock").string() : std::string();
  return {
      .acquire = [wait, socket](const std::string& id, const std::string& session) -> std::optional<std::string> {
        if (socket.empty()) return std::nullopt;
        const Json request = approvals::heavy_build_take_request(id, session);
        return approvals::wait_for_heavy_build(
            [&] { return approvals::read_heavy_build_take(bridge_engine_request(socket, request)); }, wait);
      },
      .release =
          [socket](const std::string& id) {
            if (!socket.empty()) (void)bridge_engine_request(socket, approvals::heavy_build_give_back_request(id));
          },
  };
}

}  // namespace pellakin::ipc
