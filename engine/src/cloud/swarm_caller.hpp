#pragma once
// Who may use swarm jobs and from where: the checks every swarm request passes before it acts,
// and the parent thread's worktree.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/chat/thread.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::cloud {

inline constexpr std::string_view swarm_outside_run = "Swarm tools work only inside a run of this bot";
inline constexpr std::string_view swarm_needs_worktree =
    "Swarm needs a thread with its own worktree; start one in a new worktree thread";
inline constexpr std::string_view swarm_job_cannot_spawn = "A swarm job cannot start jobs of its own";

// Coding on in worktree mode with two or more parallel runs, and no agent the service manages.
bool swarm_allowed(core::Core& core, const agent::Agent& agent);

// The thread of the caller's running task.
Result<int64_t> swarm_parent_thread(core::Core& core, std::string_view agent_id, std::optional<int64_t> task_id);

// The agent exists and may use the swarm, the call comes from its running task in a thread that
// is no swarm job itself: that thread.
Result<int64_t> check_swarm_caller(core::Core& core, std::string_view agent_id, std::optional<int64_t> task_id);

// An open thread of the agent that is neither hidden nor a channel, else "Unknown thread".
Result<chat::Thread> load_agent_thread(core::Core& core, std::string_view agent_id, int64_t thread_id);

struct ThreadWorktree {
  std::string path;
  std::string branch;
};
// A ready worktree whose folder exists, else swarm_needs_worktree.
Result<ThreadWorktree> require_worktree_thread(const chat::Thread& thread);

}  // namespace pellakin::cloud
