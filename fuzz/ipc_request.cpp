// Fuzzes what ipc.sock reads from a line: the bridge-token admission, then the request parser.
// A line admitted with a token is held to the token's agent, and its token never reaches the
// parser; without a token only a computer stop passes.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "engine/src/core/ipc_state.hpp"
#include "engine/src/ipc/bridge_tokens.hpp"
#include "engine/src/ipc/request.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using pellakin::fuzzing::fuzz_check;

namespace {

core::IpcState& ipc_fuzz_state() {
  static core::IpcState* state = [] {
    auto* s = new core::IpcState;
    s->bridge_tokens.with([](auto& tokens) {
      tokens["tok-a"] = core::BridgeIdentity{.agent_id = "agent-a", .task_id = 5, .channel_id = 7, .collab = true};
    });
    return s;
  }();
  return *state;
}
}  // namespace

PELLAKIN_FUZZ_TARGET(ipc_request) {
  std::string line(reinterpret_cast<const char*>(data), size);
  auto& ipc = ipc_fuzz_state();
  // The connection's path: the line is read once and its value admitted.
  auto value = ipc::read_bridge_line(ipc, line);
  const bool had_token = value && value->is_object() && value->contains(ipc::bridge_token_key);
  auto status = ipc::admit_bridge_request(ipc, value);
  if (!status) return 0;

  fuzz_check(value.has_value());
  if (value->is_object()) fuzz_check(!value->contains(ipc::bridge_token_key));

  // The value reads as the line written back from it does.
  auto request = ipc::ipc_request_from(*value);
  fuzz_check(request.has_value() == ipc::read_ipc_request(json::write(*value)).has_value());
  if (!request) return 0;
  bool stop = std::holds_alternative<ipc::ComputerStop>(*request);
  fuzz_check(had_token || stop);
  if (had_token) {
    std::visit([](const auto& r) { fuzz_check(r.agent == "agent-a"); }, *request);
  }
  return 0;
}
