#pragma once
// A run the service handed over for its coding agent starts from GitHub's latest state and its
// work goes back afterwards: pushed when it finished and passed its check, else committed here
// for a later run. What stopped either step is kept as the task's sync notes; a workspace that
// could not be brought from GitHub, or work that did not reach it, fails the task.
#include <optional>
#include <string>

#include "base/rt/runtime.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/run/task_changes.hpp"
#include "engine/src/task_run/run_end_check.hpp"

namespace pellakin::task_run {

struct HandoverGit {
  bool applies = false;                    // a handed-over run of a connector coding agent
  std::optional<std::string> repo;         // the workspace's GitHub repository
  std::optional<std::string> prompt_note;  // what the pull kept, for the turn's prompt
  std::optional<std::string> failure;      // why the run does not start
};

struct HandoverPublish {
  std::optional<run::RunLanding> landing;  // where the work landed, or none
  std::optional<std::string> failure;      // why work that was to go up did not
};

// A run the service handed over, of its coding agent, in the agent's own workspace (not a
// chat's project folder).
bool handed_over_coding_run(core::Core& core, const run::Task& task, const agent::Agent& agent);

// The pull before the turn (90 s); a timeout or failure becomes a sync note and the run goes on,
// unless the workspace had no repository yet: the run would then work on none of GitHub's files,
// so it does not start and the failure says why.
rt::Task<HandoverGit> pull_before_handed_over_run(core::CorePtr core, run::Task task, agent::Agent agent);

// Why a finished run's work is committed but not pushed; none when it may go up.
std::optional<std::string> publish_hold_reason(std::string_view status, const std::optional<CheckVerdict>& check);

// "{headline}\n\nCorvessa run {id}" with the service's run id, else the headline alone.
std::string handed_over_commit_message(core::Core& core, const run::Task& task);

// The publish after the run (90 s); where the work landed, and why work that was not held back
// (`hold`) did not reach GitHub.
rt::Task<HandoverPublish> publish_handed_over_run(core::CorePtr core, run::Task task,
                                                                agent::Agent agent, HandoverGit link,
                                                                std::optional<std::string> hold);

}  // namespace pellakin::task_run
