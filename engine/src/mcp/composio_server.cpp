#include "engine/src/mcp/composio_server.hpp"

#include "engine/src/db/settings.hpp"
#include "engine/src/vault/composio_client.hpp"
#include "engine/src/vault/composio_session.hpp"

namespace pellakin::mcp {

std::optional<McpServer> composio_server_locked(sqlite::Database& db, std::string_view agent_id) {
  auto stored = db::read_setting(db, vault::composio_agent_key(agent_id));
  if (!stored || !*stored) return std::nullopt;
  vault::AgentConfig config = vault::parse_agent_config(**stored);
  if (!vault::session_is_current(config)) return std::nullopt;
  auto enabled = db::read_setting(db, vault::kComposioEnabledKey);
  if (!enabled || *enabled != "1") return std::nullopt;
  auto has_key = db.query_value<int64_t>("SELECT EXISTS(SELECT 1 FROM vault_entries WHERE name = ?1)",
                                         std::string(vault::kComposioKeyName));
  if (!has_key || !*has_key || **has_key != 1) return std::nullopt;
  auto st = db.query("SELECT provider, access FROM agents WHERE id = ?1", agent_id);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  agent::Agent agent;
  agent.provider = st->text(0);
  agent.access = st->text(1);
  if (!agent::claude_can_write(agent)) return std::nullopt;

  McpServer server;
  server.id = "composio:" + std::string(agent_id);
  server.name = "composio";
  server.kind = "http";
  server.url = config.mcp_url;
  server.headers["x-api-key"] = "{{vault:" + std::string(vault::kComposioKeyName) + "}}";
  server.tools = "ask";
  for (const auto& tool : config.tools) server.tool_modes[tool.slug] = tool.mode;  // a later row wins
  for (std::string_view meta : vault::kComposioMetaTools) server.tool_modes[std::string(meta)] = "deny";
  return server;
}

}  // namespace pellakin::mcp
