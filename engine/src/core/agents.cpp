#include "engine/src/core/agents.hpp"

#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"

namespace pellakin::core {

std::optional<agent::Agent> get_agent(Core& core, std::string_view id) {
  auto found = core.with_db([&](sqlite::Database& db) { return agent::load_agent(db, id); });
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::optional<agent::AgentRunFacts> get_agent_run_facts(Core& core, std::string_view id) {
  auto found = core.with_db([&](sqlite::Database& db) { return agent::load_agent_run_facts(db, id); });
  if (!found) return std::nullopt;
  return std::move(*found);
}

Result<std::vector<agent::Agent>> list_agents_locked(Core& core) {
  auto all = core.with_db([](sqlite::Database& db) { return agent::list_agent_rows(db); });
  if (!all) return fail(all.error().message);
  return std::move(*all);
}

void emit_agent_event(Core& core, const agent::Agent& agent) {
  // The trace hook ignores this name.
  emit_event_json(core, events::agent, agent::agent_value(agent));
}

}  // namespace pellakin::core
