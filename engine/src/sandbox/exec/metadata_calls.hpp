#pragma once
// The calls that change a file's owner, times or extended attributes, which the system-call
// filter hands the first process (exec/confine.cpp): read from the caller as it made them, then
// decided and carried out as second_names.hpp says of a file's metadata.
#include <linux/seccomp.h>

namespace pellakin::sandbox_exec {

// Whether system call `nr` is one of them.
bool is_metadata_call(int nr);
// Carries the waiting call out: 0 or the errno to answer.
int answer_metadata_call(int listener, const seccomp_notif& req);

}  // namespace pellakin::sandbox_exec
