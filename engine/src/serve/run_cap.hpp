#pragma once
// How many agent runs may go at once, and the open-file limit of a long-running engine.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/core/result.hpp"
#include "engine/src/serve/serve_options.hpp"

namespace pellakin::serve {

// Settles the run cap: the command line's choice, else PELLAKIN_MAX_RUNS, else none (0).
// An invalid variable is a usage error naming it.
Result<uint64_t> settle_run_cap(const RunCapChoice& from_command_line, const std::optional<std::string>& env_value,
                                const std::filesystem::path& proc_root = "/proc",
                                const std::filesystem::path& sys_root = "/sys");

// The automatic cap from available memory and the control group's limit; nothing (with the
// warning written) when /proc/meminfo can't be read.
uint64_t automatic_run_cap(const std::filesystem::path& proc_root, const std::filesystem::path& sys_root);

// Raises the soft limit of open files as far as the hard limit and the system allow.
void raise_open_file_limit();
// The current soft limit, or nothing.
std::optional<uint64_t> open_file_soft_limit();

}  // namespace pellakin::serve
