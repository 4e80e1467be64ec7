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
  auto admitted = ipc::admit_bridge_line(ipc, line);

  // The connection's path reads the line once and admits its value; it must agree.
  auto value = ipc::read_bridge_line(ipc, line);
  auto status = ipc::admit_bridge_request(ipc, value);
  fuzz_check(admitted.has_value() == status.has_value());
  if (!admitted) return 0;

  auto as_json = json::parse(*admitted);
  fuzz_check(as_json.has_value() && value.has_value());
  bool had_token = *admitted != line;
  if (as_json->is_object()) fuzz_check(!as_json->contains(ipc::bridge_token_key));

  auto request = ipc::read_ipc_request(*admitted);
  auto from_value = ipc::ipc_request_from(*value);
  fuzz_check(request.has_value() == from_value.has_value());
  if (!request) return 0;
  bool stop = std::holds_alternative<ipc::ComputerStop>(*request);
  fuzz_check(had_token || stop);
  if (had_token) {
    std::visit([](const auto& r) { fuzz_check(r.agent == "agent-a"); }, *request);
  }
  return 0;
}
