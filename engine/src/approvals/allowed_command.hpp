#pragma once
// One entry of an agent's allowed commands: a command prefix its shell commands may start with
// without asking the owner, as the owner or the service gives it (also in the agent programs'
// "Bash(...)" permission form).
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::approvals {

// The entry's normal form (unwrapped, words joined by single spaces), or the one sentence the
// settings screen shows.
Result<std::string> validate_allowed_command(std::string_view entry);

// Whether `command` is, as a whole, a program that runs whatever it is given (a shell, an
// interpreter, a remote shell, a runner of other commands), so it may only be allowed together
// with a subcommand.
bool runs_anything_bare(std::string_view command);

}  // namespace pellakin::approvals
