#pragma once
// The user's own programs the engine starts for the user (gh, the password managers' programs)
// come only from where no run can write: looked up on this path with the home's folders left out
// (rt::find_program_outside_runs), and started with it as their PATH.
#include <string>

namespace pellakin::core {

struct Core;

// Core::user_programs_path's path, or the system's program folders where none was installed.
std::string user_program_path(const Core& core);

}  // namespace pellakin::core
