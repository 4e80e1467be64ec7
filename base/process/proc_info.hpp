#pragma once
// A running process's parent and command line, read from /proc: starting ps for them costs far
// more, as ps reads every process of the machine.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/proc_stat.hpp"

namespace pellakin::process {

// The parent pid (parent_pid_from_stat).
std::optional<uint32_t> parent_pid(uint32_t pid);

// Every process /proc lists (those that end meanwhile left out); nothing where /proc cannot be
// read.
std::optional<std::vector<ProcessLinks>> process_links();

// The session the process is in (the field after its group). A process can leave its session
// for a new one of its own, never join another.
std::optional<uint32_t> session_of(uint32_t pid);

// When the process started (start_ticks_from_stat).
std::optional<uint64_t> start_ticks(uint32_t pid);

// The text of /proc/<pid>/stat, to read several of its fields as of one moment (proc_stat.hpp).
std::optional<std::string> stat_text(uint32_t pid);

// The arguments joined by single spaces, as ps's "command" column shows them; "[name]" for a
// process without arguments (a kernel thread, a zombie). Nothing when there is no such process.
std::optional<std::string> command_line(uint32_t pid);

// The name the process goes by (its program's file name, or what it set; at most 15 bytes).
std::optional<std::string> process_name(uint32_t pid);

// The process holding a write flock on `file`, from the kernel's list of locks: a lock's holder
// cannot be asked otherwise. Nothing where none does or the list cannot tell (0: a holder outside
// this process's pid namespace). The list names the process that took the lock as seen from
// here, so 1 is a container's first process, never a stale number.
std::optional<uint32_t> flock_holder(const std::filesystem::path& file);

// The children of every thread of the process (the kernel's /proc/<pid>/task/<tid>/children
// lists); nothing where the kernel keeps no such lists or the process is gone.
std::optional<std::vector<uint32_t>> child_pids(uint32_t pid);

// The process's number in its innermost process namespace (the last "NSpid:" value of its
// status): 1 for a namespace's first process.
std::optional<uint32_t> innermost_pid_from_status(std::string_view status);
std::optional<uint32_t> innermost_pid(uint32_t pid);

}  // namespace pellakin::process
