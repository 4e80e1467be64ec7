#include "engine/src/vault/agent_events.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/db/settings.hpp"

namespace pellakin::vault {

Result<agent::Agent> load_existing_agent(sqlite::Database& db, const std::string& agent_id) {
  auto found = agent::load_agent(db, agent_id);
  if (!found) return fail(db::sql_error_text(found.error()));
  if (!*found) return fail("agent not found");
  return std::move(**found);
}

void publish_agent(core::Core& core, const agent::Agent& agent) {
  core::emit_event_json(core, core::events::agent, agent::agent_value(agent));
}

}  // namespace pellakin::vault
