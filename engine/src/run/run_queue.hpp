#pragma once
// Each agent's run queue: a loop that sleeps until woken (a task was queued, a run ended, a hold
// ended) or until the run gate hands it a slot, claims the agent's next queued task with one
// statement, and starts its run with a watcher beside it. The per-agent limit (parallel runs,
// one run per work folder) is the claim statement's; the engine-wide cap is the run gate's.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/core/core.hpp"
#include "engine/src/run/run_engine.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::run {

// Makes `engine` the engine state's queue starter (core::spawn_run_queue then starts real loops).
void install_run_engine(core::Core& core, RunEngine engine);
// The starter itself, for the host's opening options.
std::function<void(core::Core&, std::string_view, std::optional<bool>)> run_queue_starter(RunEngine engine);

// Starts the agent's loop (stopping an earlier one of the same agent). The core must be owned
// by a shared pointer. An existing wake-up of the agent is kept, with a wake stored in it.
// `queued`, when the caller has just read it: whether the agent has a task queued.
void spawn_run_queue(core::Core& core, std::string_view agent_id, std::shared_ptr<const RunEngine> engine,
                     std::optional<bool> queued = std::nullopt);

// Starts the loops of the agents the engine opens with that have a task queued, through its
// starter, after one read of which do (rather than one read per loop); the others' loops are
// deferred until their first wake-up.
void spawn_run_queues_at_open(core::Core& core, const std::vector<std::string>& agent_ids);

// Stops every loop and waits until each has ended; their runs and watchers are aborted. For the
// engine's stop and for tests; call from a thread that runs no runtime work.
void stop_run_queues(core::Core& core);
// Stops one agent's loop without waiting (the agent was deleted), or forgets its deferral.
void stop_run_queue(core::Core& core, std::string_view agent_id);

// Claims the agent's next task (now `running`), or nothing: the agent may not start now, no task
// qualifies, or the database failed.
std::optional<Task> claim_next_task(core::Core& core, std::string_view agent_id, const RunEngine& engine);

// The slot check a queue uses: the engine's own, else the pipeline's with the engine's cancel of
// queued tasks for an agent being stopped.
pipeline::SlotAnswer slot_check_of(const RunEngine& engine, core::Core& core, std::string_view agent_id);

// A claimed task is no longer served first at the gate.
void forget_first_served(core::Core& core, int64_t task_id);

}  // namespace pellakin::run
