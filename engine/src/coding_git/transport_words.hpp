#pragma once
// What stopped a git that talked to a remote, in the user's words: git's own lines name a cause
// (a host that did not answer, a credential it did not take, a certificate not trusted), and the
// user reads that cause with what was being sent and where, never git's lines alone.
#include <optional>
#include <string>
#include <string_view>

#include "base/process/command_output.hpp"

namespace pellakin::coding_git {

// The cause of a failed push or fetch as a short clause of ours ("its host could not be
// reached"); none when git's output names no cause known here.
std::optional<std::string> transport_failure_cause(const process::CommandOutput& output);

// The cause, or else git's last line quoted as what git said: never empty for a failed run.
std::string transport_failure_clause(const process::CommandOutput& output);

// Whether git's output says the other side could not write what was pushed (its objects or refs
// read-only or not the pushing user's).
bool remote_refused_the_write(std::string_view lines);

}  // namespace pellakin::coding_git
