#pragma once
// Whether a service agent's run may start now: long work waits while a plan window is used up,
// and every run waits for the next UTC day once the day's tokens (spent and set aside) leave no
// room for what this kind of run usually needs. A run that may start sets its share aside.
#include <cstdint>
#include <string_view>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::task_run {

enum class GateAnswer { go = 0, parked = 1, dropped = 2 };

// The agent's recent runs of this kind, their weighted tokens: the lower median of those above
// 0, newest 20 rows; 20,000 when there are none. Hold the database lock.
int64_t run_token_estimate(sqlite::Database& db, std::string_view agent_id, std::string_view kind);

// `remote`: the agent's service link when the caller has just read it (read here otherwise).
GateAnswer run_budget_gate(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                           const std::optional<pipeline::ConnectorRemote>* remote = nullptr);

// A run that cannot go on for now: an ordinary run posts the note into its chat and holds the
// agent until `until_ms` (`parked`); a background run (warm ping, learn, warm compaction) is
// cancelled silently (`dropped`).
GateAnswer end_failed_background_turn(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                                      std::string_view cause, std::string_view note, int64_t until_ms);

}  // namespace pellakin::task_run
