#pragma once
// A swarm job that runs in a disposable cloud box in place of a local turn: the checks, the box's
// registration and guard, the agent in the box with its stream filling the job's thread like a
// local turn, the commits brought back, and the box deleted afterwards.
#include <string>

#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/cloud/cloud_jobs.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/one_shot.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::task_run {

// "done" or "cancelled", or the error text the job failed with.
rt::Task<Result<std::string>> run_cloud_job(std::string prompt, std::string workspace, std::string branch,
                                            core::CorePtr core, const agent::Agent& agent, const run::Task& task,
                                            agent::AgentCloud cloud, cloud::CloudBackendPtr backend,
                                            cloud::CloudJobGuard& guard, core::OneShotReceiver<Json>& stop);

// The whole cloud run of a task: the task's final status ("done", "failed" or "cancelled"), every
// refusal and failure posted into the job's thread.
rt::Task<std::string> run_cloud_task(core::CorePtr core, agent::Agent agent, run::Task task, std::string prompt,
                                     core::OneShotReceiver<Json>& stop);

}  // namespace pellakin::task_run
