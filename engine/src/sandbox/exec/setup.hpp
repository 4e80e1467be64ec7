#pragma once
// The namespaces and mounts of one sandboxed start, and the start itself.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/sandbox/exec/mount_plan.hpp"

namespace pellakin::sandbox_exec {

struct Namespaces {
  bool own_user = false;  // a user namespace of its own was made
};

// A user namespace of our own (the same user and group ids, mapped one to one), an IPC
// namespace and a private mount namespace in it, and a process namespace for the children to
// come. Root whose kernel refuses user namespaces goes on without one: it loses every
// capability before the program starts, which is all the user namespace would take from it.
// Any other refusal is the error.
Result<Namespaces> enter_namespaces();

// In the new process namespace: a /proc of its own over the engine's, whose kernel settings
// stay read-only (a program running as root owns them by their file modes).
Status mount_own_proc();

// Carries the plan out in order, in the mount namespace of its own.
Status apply_plan(const MountPlan& plan);

// The mounts the plan made but never attached (the layers' copies, and the empty file that covers
// files where it could not be laid at /proc): the kernel unmounts each as its last descriptor
// goes, and waits for a grace period there. They are kept open past the plan so that the wait overlaps the program's start: every
// process holding them closes its copies, the one that waits for the program last.
const std::vector<int>& detached_mounts();
void let_go_of_detached_mounts();

// Leaves this process no capability, now or after an exec, and no way to gain one (set-user-id
// programs and file capabilities included), so that nothing made here can be undone. With
// `keep_caller_reach` (the first process of a run in a user namespace of its own) CAP_SYS_PTRACE
// stays permitted, not effective, for reading the run's callers (caller_paths.hpp).
Status drop_all_privileges(bool keep_caller_reach = false);

// Replaces this process with the program (found along PATH when it has no slash). Returns only
// on failure, with the text to print and the exit status.
std::pair<std::string, int> exec_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace pellakin::sandbox_exec
