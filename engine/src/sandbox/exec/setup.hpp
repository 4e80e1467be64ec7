#pragma once
// The namespaces and mounts of one sandboxed start, and the start itself.
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/sandbox/exec/mount_plan.hpp"

namespace pellakin::sandbox_exec {

// A private mount namespace; when not running as root, inside a user namespace of our own
// (the same user and group ids, mapped one to one).
Status enter_namespaces();

// Carries the plan out in order; covered folders become read-only at the end.
Status apply_plan(const MountPlan& plan);

// Keeps a program running as root from undoing the mounts: it loses the right to mount.
Status drop_mount_right();

// Replaces this process with the program (found along PATH when it has no slash). Returns only
// on failure, with the text to print and the exit status.
std::pair<std::string, int> exec_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace pellakin::sandbox_exec
