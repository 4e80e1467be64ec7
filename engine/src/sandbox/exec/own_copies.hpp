#pragma once
// Files a program keeps its own state in that programs outside also load (the claude program's
// ~/.claude.json, with its user servers): the program writes a copy of its own, never the file,
// and the copy holds none of those servers' keys.
#include <string>

#include "base/core/result.hpp"

namespace pellakin::sandbox_exec {

// Over `path`, where it is a regular file: a writable copy of it on a file system of the
// program's own, which ends with the sandbox. A path that is no regular file is left as the
// mounts made it.
Status give_own_copy(const std::string& path);

}  // namespace pellakin::sandbox_exec
