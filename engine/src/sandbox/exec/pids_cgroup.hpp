#pragma once
// Where a run's pids cgroup goes: beside the cgroup of the process that makes it.
#include <string>

namespace pellakin::sandbox_exec {

// The folder of this process's cgroup that holds the pids controller, or empty, found in
// `mountinfo` (this process's mount table, read once a start).
std::string own_pids_cgroup(const std::string& mountinfo);
// The same, reading the mount table.
std::string own_pids_cgroup();

}  // namespace pellakin::sandbox_exec
