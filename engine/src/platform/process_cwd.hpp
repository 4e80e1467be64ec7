#pragma once
// The working folder of another process (macOS asks proc_pidinfo; Linux reads the process's cwd
// link under /proc).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace pellakin::platform {

// The absolute path, or none when the process is gone or not ours to look at. `proc_root` is
// the /proc folder (tests point it elsewhere).
std::optional<std::string> process_cwd(pid_t pid, const std::filesystem::path& proc_root = "/proc");

}  // namespace pellakin::platform
