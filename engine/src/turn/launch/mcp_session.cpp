#include "engine/src/turn/launch/mcp_session.hpp"

#include <nlohmann/json.hpp>

#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/vault/composio_state.hpp"
#include "engine/src/vault/vault_rows.hpp"
#include "engine/src/core/core.hpp"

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

Json acp_mcp_servers(const std::vector<mcp::McpServer>& servers, std::string_view access, bool accepts_http) {
  Json out = Json::array();
  for (const auto& server : servers) {
    if (!session_takes(server, access)) continue;
    Json entry = Json::object();
    if (server.kind == "http") {
      if (!accepts_http) continue;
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
  for (const auto& server : servers)
    if (server.kind != "http" && session_takes(server, access)) add_mcp_server_programs(server, path_value, out);
  return out;
}

}  // namespace pellakin::turn
