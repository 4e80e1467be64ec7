#pragma once
// The git relay of one claude turn of a handed-over coding run that may push: the workspace must
// be a clone of the run's repository and the owner signed in to GitHub; the agent's git then
// reaches GitHub only through the relay, which adds the owner's token. A relay that cannot be
// set up is said once in the chat and the turn goes on without it.
#include <memory>

#include "base/rt/runtime.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/coding_git/prepare_git_relay.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/workspace/deploy_request.hpp"

namespace pellakin::turn {

inline constexpr std::string_view git_push_unavailable = "Git push is not available in this run: {}";

// The run's deploy context, when the run may deploy: the project, the places the run can change,
// the folders the stored commands named when the turn started, and the relay's pushed-commit cell.
std::shared_ptr<const workspace::DeployContext> deploy_gate_context(
    bool may_deploy, core::Core& core, const run::Task& task, const agent::Agent& agent, std::string branch,
    std::shared_ptr<coding_git::PushedCommitCell> pushed, std::vector<std::string> allowed_roots,
    workspace::DeployClock::time_point started);

// The relay for the turn, serving until dropped; null when the run gets none.
rt::Task<std::unique_ptr<coding_git::GitRelay>> turn_git_relay(core::CorePtr core, agent::Agent agent, run::Task task);

}  // namespace pellakin::turn
