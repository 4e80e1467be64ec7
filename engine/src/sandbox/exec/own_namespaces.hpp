#pragma once
// A sandbox of the run's own: namespaces a program of the run makes (bwrap, podman, `unshare`, a
// browser's). A user namespace inside the run's is the run's to make (its maps are opened from it:
// second_names.hpp); any other namespace asks the system-administration capability of the
// caller's user namespace, which root's runs, holding none in the walls, never have, though with
// the sandbox off root's `unshare -m` and bwrap work. The filter hands up unshare and clone asking
// for such a namespace without a user namespace of their own (clone3's flags lie in memory the
// filter cannot read), and the kernel then decides as without the walls; a refusal the walls
// cause (root's) is told after the turn.
#include <linux/seccomp.h>

namespace pellakin::sandbox_exec {

struct Caller;

// Records that the caller's program tried to make a sandbox of its own (refused_writes.hpp).
void note_callers_own_sandbox(const Caller& caller);

// Whether the filter hands system call `nr` up as a namespace's making.
bool is_namespace_call(int nr);
// Notes a refusal the walls cause, then lets the call through (kLetThrough): the kernel gives
// its own answer.
int answer_namespace_call(int listener, const seccomp_notif& req);

}  // namespace pellakin::sandbox_exec
