#pragma once
// Child programs of runs in the engine's process table: every child leads its own process group,
// is registered under a key naming its agent, chat and task, and is ended through its group when
// its guard ends armed, when its task or agent is stopped, or at shutdown. Only group ids of 2
// and more are ever signalled (kill(-0) or kill(-1) would reach the engine or everything).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::run {

// "{agent}#{chat or 0}#{task}#{pid}": stopping a task or an agent finds exactly its children.
std::string child_key(std::string_view agent_id, std::optional<int64_t> thread_id, int64_t task_id, pid_t pid);

class ChildProcessGuard {
 public:
  ChildProcessGuard() = default;  // empty: ends without doing anything
  ChildProcessGuard(core::Core& core, std::string key, pid_t group) : key_(std::move(key)), core_(&core), group_(group) {}
  ChildProcessGuard(ChildProcessGuard&& o) noexcept
      : key_(std::exchange(o.key_, std::nullopt)), core_(o.core_), group_(o.group_), armed_(o.armed_) {}
  ChildProcessGuard& operator=(ChildProcessGuard&& o) noexcept {
    if (this != &o) {
      end();
      key_ = std::exchange(o.key_, std::nullopt);
      core_ = o.core_;
      group_ = o.group_;
      armed_ = o.armed_;
    }
    return *this;
  }
  ChildProcessGuard(const ChildProcessGuard&) = delete;
  ChildProcessGuard& operator=(const ChildProcessGuard&) = delete;
  ~ChildProcessGuard() { end(); }

  // The group is no longer killed at the end (the owner ended it or it exited normally).
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  const std::optional<std::string>& key() const { return key_; }
  pid_t group() const { return group_; }

  // SIGKILL to the group when armed, then the table entry removed if it is still this child's,
  // and the group's owner forgotten.
  void end();

 private:
  std::optional<std::string> key_;
  core::Core* core_ = nullptr;
  pid_t group_ = -1;
  bool armed_ = true;
};

// Enters the child (replacing an entry under the same key) and returns its armed guard.
ChildProcessGuard register_child_process(core::Core& core, std::string key, pid_t pid);

// A started agent program: entered under child_key, and its pid (2 and more) recorded as owned
// by the agent, so the processes it leaves in its group can be told apart. Both go when the
// guard ends.
ChildProcessGuard register_agent_program(core::Core& core, std::string_view agent_id,
                                         std::optional<int64_t> thread_id, int64_t task_id, pid_t pid);

// Takes every entry whose key starts with the prefix out of the table and kills its group (after
// the lock is released). Returns how many.
std::size_t end_children_with_prefix(core::Core& core, std::string_view prefix);
std::size_t end_task_children(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                              int64_t task_id);
std::size_t end_agent_children(core::Core& core, std::string_view agent_id);

// Stops a task's run from outside: its agent and chat read from the task, then its children
// ended. False when the task does not exist.
bool stop_task_children(core::Core& core, int64_t task_id);
// The whole stop of one running task from outside: its chat's kept programs, its live turn's
// stop signal (the run ends `cancelled`) and its chat's approvals, then its children ended.
void stop_task_run(core::Core& core, int64_t task_id);

}  // namespace pellakin::run
