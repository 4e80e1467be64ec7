#pragma once
// A service agent's main chat whose prompt cache went cold while its context is large starts a
// fresh session instead of resuming the old one: the old session is set aside, the agent's
// session cleared, and the run's request gets a preface with the running summary and the last
// messages, or the last messages alone.
#include <optional>
#include <string>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::task_run {

// The preface of a restarted run (also of a retry of one before its new session exists); none
// when the run resumes its session as it is. `remote`: the agent's service link when the caller
// has just read it (read here otherwise).
std::optional<std::string> cold_restart_check(core::Core& core, const agent::Agent& agent, const run::Task& task,
                                              const std::optional<pipeline::ConnectorRemote>* remote = nullptr);

}  // namespace pellakin::task_run
