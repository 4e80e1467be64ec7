#pragma once
// The namespaces and mounts of one sandboxed start, and the start itself.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/sandbox/exec/mount_plan.hpp"

namespace pellakin::sandbox_exec {

// A user namespace of our own (the same user and group ids, mapped one to one), a private
// mount namespace in it, and a process namespace for the children to come. Root whose kernel
// refuses user namespaces goes on without one: it loses every capability before the program
// starts, which is all the user namespace would take from it. Any other refusal is the error.
Status enter_namespaces();

// In the new process namespace: a /proc of its own over the engine's, whose kernel settings
// stay read-only (a program running as root owns them by their file modes).
Status mount_own_proc();

// The kernel's files under /sys (device, cgroup and kernel settings that their modes let root
// write) read-only.
Status sys_read_only();

// A /dev of its own: the harmless nodes of the host, its own terminals and shared memory.
Status private_dev();

// The user's bus and runtime sockets and the displays' socket folders covered, and the system bus
// unless the profile asks for it. `reachable` (the user's ssh agent, canonical) stays uncovered.
Status cover_buses(const Policy& policy, uid_t uid, const std::string& reachable = {});

// Carries the plan out in order; covered folders become read-only at the end.
Status apply_plan(const MountPlan& plan);

// Leaves this process no capability, now or after an exec, and no way to gain one (set-user-id
// programs and file capabilities included), so that nothing made here can be undone.
Status drop_all_privileges();

// Replaces this process with the program (found along PATH when it has no slash). Returns only
// on failure, with the text to print and the exit status.
std::pair<std::string, int> exec_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace pellakin::sandbox_exec
