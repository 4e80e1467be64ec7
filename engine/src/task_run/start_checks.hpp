#pragma once
// The small steps at the start of a run, before any folder or program is touched: the run's own
// copy of the agent, the stop hold, the live-run entry, the claim timing, the channel-task start
// and the agent going `running`. None fails the run: a database error gives the harmless answer.
#include <functional>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/one_shot.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/run/run_engine.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::task_run {

// The agent as this run sees it: the chat's own session (none when the chat has none), the
// chat's ready worktree as its workspace, and read-only access in a plan-mode chat. Nothing is
// written. None when the agent is gone or the database failed. Given `remote`, the agent's
// service link is read there in the same moment.
std::optional<agent::Agent> load_run_agent(core::Core& core, const run::Task& task,
                                           std::optional<pipeline::ConnectorRemote>* remote = nullptr);

// True while a stop of this agent (or of all agents) still holds; only agents using the computer
// are held.
bool agent_stop_held(core::Core& core, std::string_view agent_id);

bool is_learn_task(const run::Task& task);

// The run's stop signal: the sending half goes into the live-run map (replacing an entry of the
// same task), the run keeps the receiving half. A stop command closes the sender. The entry
// keeps what the run of `agent` reaches as it starts.
core::OneShotReceiver<Json> enter_live_run(core::Core& core, int64_t task_id, const agent::Agent& agent);

// A channel task waiting on this task becomes `running`; when the channel side no longer waits,
// or the task row is gone, the run is stopped at once (children ended, approvals expired).
void start_channel_task_run(core::Core& core, const run::Task& task);

// `running` with `agent://agent`; a missing row or an error announces nothing.
void set_agent_running(core::Core& core, std::string_view agent_id);
// The task's `task_timings` row with its claim time (a fresh row for a task that runs again) and
// the agent's `running`, and what `also` writes of the run's start, in one commit;
// `agent://agent` after it. Answers what `also` answered, false when the commit failed.
bool start_agent_run(core::Core& core, const run::Task& task, std::string_view agent_id,
                     const std::function<bool(sqlite::Database&)>& also = {});

// The task becomes `cancelled` (announced), then its channel task and workflow step follow.
void cancel_task_run(core::Core& core, const run::RunEngine& engine, const run::Task& task);

}  // namespace pellakin::task_run
