#pragma once
// A swarm job's start (its worktree at the parent's last commit, then its prompt queued in its
// thread) and the parent's one announcement once every job of the swarm has finished.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::cloud {

struct SwarmStart {
  core::CorePtr core;
  std::string agent_id;
  std::string parent_branch;
  std::string base_commit;
  int64_t child_id = 0;
  std::string prompt;
  bool no_secrets = false;
  // The run that spawned it, judged again when the job comes up (run::TaskSender).
  run::TaskSender sender;
};

// The outcome shows only on the job's row, in its thread and in the announcement.
rt::Task<void> start_swarm_child(SwarmStart start);

// Posts "Swarm jobs finished: ..." into an idle parent as a system message and as a queued task
// of source "swarm", once per generation of jobs; silent on every failure. Takes the database lock.
void announce_swarm_finished(core::Core& core, std::string_view agent_id, int64_t parent_id, bool no_secrets);

// After an applied integration: the parent's newest task gives the no-secrets flag.
void announce_after_integration(core::Core& core, std::string_view agent_id, int64_t parent_id);

// After a task of the thread ended: announces for the swarm the thread belongs to as a job, or
// for its own jobs when it is a parent (an announcement held back while it ran).
void announce_after_thread_task(core::Core& core, std::string_view agent_id, int64_t thread_id, bool no_secrets);

// A chat's queued task cancelled (by the user, a denied hold, its chat's archive) is told as one that
// ended: a job cancelled before it ran counts as failed for its parent (core::report_thread_task_cancel).
void install_swarm_hooks();

}  // namespace pellakin::cloud
