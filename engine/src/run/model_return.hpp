#pragma once
// Bringing an agent that a usage limit moved to a backup model back to its own model: provider
// resolution, the hand-over of provider sessions, the one-statement update of the model fields,
// and the return at the start and end of runs once its waiting time has passed; and the savers
// update of agent rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/agent_record/savers_record.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/run_engine.hpp"

namespace pellakin::run {

// True when the name is a built-in command-line tool, a built-in agent-protocol agent, or a
// custom provider whose row is usable (an "acp" one with a command, an "endpoint" one with an
// address).
sqlite::Result<bool> provider_resolves(sqlite::Database& db, std::string_view provider);

// Keeps every chat's session under the old provider and restores those saved for the new one.
sqlite::Result<void> swap_provider_sessions(sqlite::Database& db, std::string_view agent_id, std::string_view from,
                                            std::string_view to);

struct ModelFields {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  int64_t context_window = 0;
  std::optional<agent::UsageLimitReturn> usage_limit_return;
  int64_t context_tokens = 0;
};

// Writes the model fields of one agent row; nothing when no row has that id.
sqlite::Result<std::optional<agent::Agent>> update_agent_model_row(sqlite::Database& db, std::string_view agent_id,
                                                                   const ModelFields& fields);

// In one transaction: the sessions handed over to the return's provider, then the agent set to
// the return's provider, model and effort without the return record. Nothing, and nothing
// committed, when the agent's access is now "ask" and the return's provider cannot ask first.
sqlite::Result<std::optional<agent::Agent>> switch_back_model(sqlite::Database& db, const agent::Agent& agent,
                                                              const agent::UsageLimitReturn& ret);

// `no_other_run`: the caller knows no other task of the agent runs. On a return the agent is
// announced and "Back on {}" posted in its main chat. Errors are dropped.
void return_to_main_model(core::Core& core, const RunEngine& engine, std::string_view agent_id, bool no_other_run);
// At the start or end of the run of `task_id`: as above, the agent's other runs looked at only when a
// return is due.
void return_to_main_model_for_run(core::Core& core, const RunEngine& engine, std::string_view agent_id,
                                  int64_t task_id);


}  // namespace pellakin::run
