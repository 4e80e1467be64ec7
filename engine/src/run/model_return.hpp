#pragma once
// Bringing an agent that a usage limit moved to a backup model back to its own model, at the
// start and end of runs, once its waiting time has passed; and the savers update of agent rows.
#include <optional>
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent/agent.hpp"
#include "engine/src/agent/savers_record.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/run_engine.hpp"

namespace pellakin::run {

// `no_other_run`: the caller knows no other task of the agent runs. On a return the agent is
// announced and "Back on {}" posted in its main chat. Errors are dropped.
void return_to_main_model(core::Core& core, const RunEngine& engine, std::string_view agent_id, bool no_other_run);

sqlite::Result<std::optional<agent::Agent>> update_agent_savers(sqlite::Database& db, std::string_view agent_id,
                                                                const agent::AgentSavers& savers);

}  // namespace pellakin::run
