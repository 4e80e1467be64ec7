#pragma once
// Where a run's pids cgroup goes: beside the cgroup of the process that makes it.
#include <string>

namespace pellakin::sandbox_exec {

// The folder of this process's cgroup that holds the pids controller, or empty.
std::string own_pids_cgroup();

}  // namespace pellakin::sandbox_exec
