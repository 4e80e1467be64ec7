#include "engine/src/turn/launch/mcp_session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/core/random.hpp"
#include "base/process/lookup.hpp"
#include "base/process/self.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/vault/composio_state.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/mcp/outside_calls.hpp"
#include "engine/src/mcp/outside_stdio.hpp"
#include "engine/src/turn/launch/run_mcp_config.hpp"
#include "engine/src/turn/launch/walled_mcp_server.hpp"

namespace pellakin::turn {
namespace {

// Fills `value` in place; false when the server must be left out.
bool resolve_value(core::Core& core, std::string& value) {
  if (!is_vault_placeholder(value)) return true;
  if (value != kComposioPlaceholder) return false;
  if (auto cached = vault::composio_cached_key(core.data_dir)) {
    value = *cached;
    return true;
  }
  auto store = vault::vault_store(core);
  if (!store) return false;
  auto got = store->get("COMPOSIO_API_KEY");
  if (!got || !*got) return false;
  vault::remember_composio_key(core.data_dir, **got);
  value = **got;
  return true;
}

Json name_value_list(const std::map<std::string, std::string>& map) {
  Json list = Json::array();
  for (const auto& [name, value] : map) {
    Json entry = Json::object();
    entry["name"] = name;
    entry["value"] = value;
    list.push_back(std::move(entry));
  }
  return list;
}

// Whether an agent-protocol session with `access` is given the server.
bool session_takes(const mcp::McpServer& server, std::string_view access) {
  return access != "readonly" && !mcp::server_has_denied_tool(server) &&
         (access == "ask" || !mcp::mcp_server_needs_ask(server));
}

}  // namespace

bool is_vault_placeholder(std::string_view value) {
  return value.size() >= 10 && value.starts_with("{{vault:") && value.ends_with("}}");
}

std::vector<mcp::McpServer> resolve_mcp_server_secrets(core::Core& core, std::vector<mcp::McpServer> servers) {
  std::vector<mcp::McpServer> out;
  for (auto& server : servers) {
    bool keep = true;
    for (auto& [name, value] : server.headers) keep = keep && resolve_value(core, value);
    for (auto& [name, value] : server.env) keep = keep && resolve_value(core, value);
    if (keep) out.push_back(std::move(server));
  }
  return out;
}

std::optional<RunMcpToken> run_mcp_token_of(core::Core& core, int64_t task_id) {
  return core.run_mcp_tokens.with([&](const auto& table) -> std::optional<RunMcpToken> {
    auto it = table.find(task_id);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<mcp::McpServer> apply_run_mcp_bearer(const std::optional<RunMcpToken>& token,
                                                 std::vector<mcp::McpServer> servers) {
  if (!token) return servers;
  for (auto& server : servers) {
    if (server.name != token->first) continue;
    for (auto& [name, value] : server.headers) {
      if (text::ascii_lower(name) == "authorization") value = "Bearer " + token->second;
    }
  }
  return servers;
}

std::optional<OutsideBridge> outside_bridge(core::Core& core, const agent::Agent& agent, std::optional<int64_t> task,
                                            const std::vector<mcp::McpServer>& bridged) {
  if (bridged.empty()) return std::nullopt;
  const std::string& agent_id = agent.id;
  auto program = process::current_exe();
  if (!program) return std::nullopt;
  // The engine's socket listens only once a run needs it.
  if (auto self = core.weak_from_this().lock()) core.start_ipc_server(self);
  if (!core.ipc.started.snapshot()) return std::nullopt;
  OutsideBridge out;
  out.command = *program;
  out.args = {"mcp", "--socket", (core.data_dir / "ipc.sock").string(), "--agent", agent_id};
  if (task) out.args.insert(out.args.end(), {"--task", std::to_string(*task)});
  out.token = random_hex(32);
  core::BridgeIdentity identity{.agent_id = agent_id, .task_id = task, .outside_only = true};
  std::optional<sandbox::CheckSandbox> server_walls;  // made once, at the first stdio server
  for (const auto& s : bridged) {
    if (s.kind == "http") {
      identity.outside_servers[s.name] = core::OutsideHttpServer{s.url.value_or(""), s.headers};
    } else {
      if (!server_walls) server_walls = mcp_server_walls(core, agent);
      auto start = walled_mcp_server_start(*server_walls, agent.workspace, core.child_path.snapshot(), s);
      if (!start) {
        out.notices.push_back(fmt::format("The MCP server {} was left out of this run: {}.", s.name, start.error()));
        continue;
      }
      identity.outside_stdio_servers[s.name] = std::make_shared<mcp::OutsideStdioServer>(s, std::move(*start));
    }
    out.servers.push_back(s.name);
  }
  core.ipc.bridge_tokens.with([&](auto& tokens) { tokens[out.token] = std::move(identity); });
  return out;
}

std::optional<OutsideBridge> bridge_outside_servers(core::Core& core, const agent::Agent& agent,
                                                    std::optional<int64_t> task, std::vector<mcp::McpServer>& servers) {
  std::vector<mcp::McpServer> bridged;
  for (const auto& s : servers)
    if (mcp::served_through_engine(s)) bridged.push_back(s);
  std::erase_if(servers, [](const mcp::McpServer& s) { return mcp::served_through_engine(s); });
  return outside_bridge(core, agent, task, bridged);
}

std::vector<std::string> outside_bridge_args(const OutsideBridge& bridge, const std::string& server) {
  std::vector<std::string> args = bridge.args;
  args.insert(args.end(), {"--server", server});
  return args;
}

std::vector<mcp::McpServer> acp_bridged_servers(const std::vector<mcp::McpServer>& servers, std::string_view access,
                                                bool accepts_http) {
  std::vector<mcp::McpServer> out;
  for (const auto& server : servers)
    if (mcp::served_through_engine(server) && (accepts_http || server.kind != "http") && session_takes(server, access))
      out.push_back(server);
  return out;
}

Json acp_mcp_servers(const std::vector<mcp::McpServer>& servers, std::string_view access, bool accepts_http,
                     bool walled, const std::optional<OutsideBridge>& bridge) {
  Json out = Json::array();
  for (const auto& server : servers) {
    if (!session_takes(server, access)) continue;
    Json entry = Json::object();
    if (server.kind == "http" && !accepts_http) continue;
    if (walled && mcp::served_through_engine(server)) {
      if (!bridge || std::ranges::find(bridge->servers, server.name) == bridge->servers.end()) continue;
      entry["name"] = server.name;
      entry["command"] = bridge->command;
      entry["args"] = outside_bridge_args(*bridge, server.name);
      entry["env"] = name_value_list({{std::string(kBridgeTokenVar), bridge->token}});
      out.push_back(std::move(entry));
      continue;
    }
    if (server.kind == "http") {
      entry["type"] = "http";
      entry["name"] = server.name;
      entry["url"] = server.url ? Json(*server.url) : Json(nullptr);
      entry["headers"] = name_value_list(server.headers);
    } else {
      entry["name"] = server.name;
      entry["command"] = server.command ? Json(*server.command) : Json(nullptr);
      entry["args"] = server.args;
      entry["env"] = name_value_list(server.env);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void add_mcp_server_programs(const mcp::McpServer& server, const std::string& path_value,
                             std::vector<std::string>& out) {
  if (!server.command) return;
  out.push_back(process::find_executable(*server.command, path_value).value_or(*server.command));
  out.insert(out.end(), server.args.begin(), server.args.end());
}

std::vector<std::string> acp_mcp_server_programs(const std::vector<mcp::McpServer>& servers, std::string_view access,
                                                 const std::string& path_value) {
  std::vector<std::string> out;
  bool bridged = false;
  for (const auto& server : servers) {
    if (!session_takes(server, access)) continue;
    if (server.kind != "http") add_mcp_server_programs(server, path_value, out);
    bridged = bridged || mcp::served_through_engine(server);
  }
  if (bridged)
    if (auto program = process::current_exe()) out.push_back(*program);
  return out;
}

}  // namespace pellakin::turn
