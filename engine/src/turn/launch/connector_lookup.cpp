#include "engine/src/turn/launch/connector_lookup.hpp"

#include "base/sqlite/cached_query.hpp"

namespace pellakin::turn {

bool is_connector_agent_of_kind(sqlite::Database& db, std::string_view agent_id, std::string_view kind) {
  auto r = sqlite::cached_value<int64_t>(
      db, "SELECT EXISTS(SELECT 1 FROM connector_agents WHERE local_id = ?1 AND kind = ?2)", agent_id, kind);
  return r && r->value_or(0) != 0;
}

sandbox::AgentClass connector_agent_class(sqlite::Database& db, std::string_view agent_id) {
  // One statement: no row (NULL), a coding row (1) or only others (0).
  auto r = sqlite::cached_value<std::optional<int64_t>>(
      db, "SELECT MAX(kind = ?2) FROM connector_agents WHERE local_id = ?1", agent_id, "coding");
  if (!r || !*r || !**r) return sandbox::AgentClass::Local;
  return ***r != 0 ? sandbox::AgentClass::ConnectorCoding : sandbox::AgentClass::ConnectorOther;
}

std::optional<std::string> connector_chosen_server(sqlite::Database& db, std::string_view agent_id) {
  auto r = sqlite::cached_value<std::optional<std::string>>(
      db, "SELECT mcp_server_id FROM connector_agents WHERE local_id = ?1", agent_id);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

}  // namespace pellakin::turn
