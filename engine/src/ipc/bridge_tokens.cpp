#include "engine/src/ipc/bridge_tokens.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json/json.hpp"
#include "engine/src/approvals/heavy_build_lock_request.hpp"
#include "engine/src/core/ipc_state.hpp"
#include "engine/src/ipc/outside_family.hpp"

namespace pellakin::ipc {
namespace {

std::optional<int64_t> as_int64(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return v.get<int64_t>();
}

// An integer member that names something else than the token's own (none included).
bool names_other(const Json& request, const char* key, const std::optional<int64_t>& own) {
  auto it = request.find(key);
  if (it == request.end()) return false;
  auto given = as_int64(*it);
  return given && given != own;
}

bool is_team_op(std::string_view op) {
  return op == "list_agents" || op == "send_message" || op == "send_file" || op == "create_agent";
}

bool is_outside_op(const Json& request) {
  auto op = request.find("op");
  return op != request.end() && op->is_string() && op->get_ref<const std::string&>() == outside_mcp_op;
}

// The launch flag an op needs, as the bridge offers the tools: the team tools with --collab, the
// permission answer with --ask, computer use with --computer. Nothing when the op needs none.
std::optional<std::string_view> missing_launch_flag(const Json& request, const core::BridgeIdentity& identity) {
  auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return std::nullopt;
  const auto& name = op->get_ref<const std::string&>();
  if (is_team_op(name) && !identity.collab) return "--collab";
  if (name == "approval" && !identity.ask) return "--ask";
  if (name == "computer" && !identity.computer) return "--computer";
  return std::nullopt;
}

}  // namespace

std::optional<Json> read_bridge_line(const core::IpcState&, std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> request_token(const Json& request) {
  auto token = request.is_object() ? request.find(bridge_token_key) : request.end();
  if (!request.is_object() || token == request.end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

std::optional<core::BridgeIdentity> token_identity(core::IpcState& ipc, std::string_view token) {
  return ipc.bridge_tokens.with([&](auto& tokens) -> std::optional<core::BridgeIdentity> {
    auto it = tokens.find(std::string(token));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  });
}

Result<std::optional<std::string>> admit_bridge_request(core::IpcState& ipc, std::optional<Json>& parsed) {
  if (!ipc.require_bridge_token && (!parsed || !parsed->is_object() || !parsed->contains(bridge_token_key))) {
    return {};
  }
  // Not JSON, or deeper than any bridge request: the families would refuse it alike.
  if (!parsed) return fail("invalid request");
  Json& request = *parsed;
  // Only the heavy-build lock's tries, which the tool-call hook makes outside the bridge and
  // whose owner the engine names from the peer. A stop of another agent's work is no request a
  // sandboxed run's programs may make without their run's token.
  auto passes_without_token = [&] {
    if (!request.is_object()) return false;
    auto op = request.find("op");
    return op != request.end() && op->is_string() && approvals::is_heavy_build_op(op->get_ref<const std::string&>());
  };
  auto token = request.is_object() ? request.find(bridge_token_key) : request.end();
  if (!request.is_object() || token == request.end()) {
    if (passes_without_token()) return {};
    return fail("refused: the request carries no bridge token");
  }
  if (!token->is_string()) return fail("refused: the bridge token must be text");
  auto identity = token_identity(ipc, token->get_ref<const std::string&>());
  if (!identity) return fail("refused: the bridge token is unknown or its run has ended");
  auto agent = request.find("agent");
  if (agent != request.end() && agent->is_string() && agent->get_ref<const std::string&>() != identity->agent_id) {
    return fail("refused: this bridge speaks for another agent");
  }
  if (names_other(request, "task", identity->task_id)) return fail("refused: this bridge speaks for another task");
  if (names_other(request, "channel", identity->channel_id)) {
    return fail("refused: this bridge speaks for another channel");
  }
  if (identity->outside_only && !is_outside_op(request)) return fail("refused: this bridge serves only its MCP servers");
  if (auto flag = missing_launch_flag(request, *identity)) {
    return failf("refused: this bridge was started without {}", *flag);
  }
  request.erase(token);
  return std::move(identity->agent_id);
}

}  // namespace pellakin::ipc
