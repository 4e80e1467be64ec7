#pragma once
// The fields of a /proc/<pid>/stat text. Apart from the readers of /proc (proc_info.hpp) and
// free of other libraries: the sandbox program, linked lean, reads them too.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellakin::process {

// A process with its parent and its process group (the field after the parent).
struct ProcessLinks {
  uint32_t pid = 0;
  uint32_t parent = 0;
  uint32_t group = 0;
  bool operator==(const ProcessLinks&) const = default;
};

// The parent pid (the field after the state, which follows the last ")": the command name may
// hold parentheses and spaces), with the group after it.
std::optional<ProcessLinks> links_from_stat(uint32_t pid, std::string_view stat);
std::optional<uint32_t> parent_pid_from_stat(std::string_view stat);

// The session (the field after the group).
std::optional<uint32_t> session_from_stat(std::string_view stat);

// The state's letter ('R', 'S', 'Z' for one that ended unreaped, …); nothing where unreadable.
std::optional<char> state_from_stat(std::string_view stat);

// The name between the first "(" and the last ")".
std::optional<std::string_view> name_from_stat(std::string_view stat);

// When the process started, in clock ticks after boot (the 20th field after the command name):
// tells a process apart from a later one given the same pid.
std::optional<uint64_t> start_ticks_from_stat(std::string_view stat);

}  // namespace pellakin::process
