#pragma once
// The executable file of a running process (proc_pidpath on macOS; /proc/<pid>/exe here).
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace pellakin::platform {

std::optional<std::filesystem::path> process_executable_path(pid_t pid);

}  // namespace pellakin::platform
