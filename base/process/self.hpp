#pragma once
// The running executable: its path, and replacing the process image with it.
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::process {

// The running executable's path (/proc/self/exe on Linux), or nothing when the system can't say.
std::optional<std::string> current_exe();

// Whether the system allocator reads `MallocLargeCache` (macOS's does; glibc's never looks), so
// that restarting with it set changes anything.
bool allocator_reads_large_cache();

// Keeps freed memory in the process for the next allocations, up to a bound. The allocator's
// default gives a thread's free heap top back to the system as soon as it passes 128 KiB, and
// the engine's worker threads each free that much and take it again within every turn: a
// system call and its page faults each time.
void keep_freed_memory_for_reuse();

// Replaces the process image: argument zero and the rest as given, the current environment with
// `env_key` set to `env_value`. Returns only on failure, with the system's text.
std::string replace_process_image(const std::string& path, const std::vector<std::string>& argv,
                                  const std::string& env_key, const std::string& env_value);

}  // namespace pellakin::process
