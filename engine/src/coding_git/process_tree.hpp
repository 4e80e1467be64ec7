#pragma once
// Ending everything a terminal or script shell started, also what left its process group or
// outlived its parent.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::coding_git {

struct ProcessRow {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t pgid = 0;
  bool operator==(const ProcessRow&) const = default;
};

// One line of `ps -A -o pid=,ppid=,pgid=`: the first three words as unsigned numbers.
std::optional<ProcessRow> parse_ps_row(std::string_view line);
std::vector<ProcessRow> parse_ps_rows(std::string_view text);

// The roots and every process whose parent is in the set, or whose group is one of the roots.
std::set<uint32_t> descendant_pids(const std::vector<ProcessRow>& rows, const std::vector<uint32_t>& roots);

// Member -> the root it belongs to: every root owns itself; a process joins the owner of its
// parent, or else the root whose process group it sits in.
std::map<uint32_t, uint32_t> process_tree_owners(const std::vector<ProcessRow>& rows, const std::vector<uint32_t>& roots);

// The roots and all their descendants, from one listing of the machine's processes (nothing
// when the listing cannot be taken). Roots 0 and 1 are dropped: every process descends from them.
std::vector<uint32_t> process_tree_pids(const std::vector<uint32_t>& roots);
std::vector<uint32_t> process_tree_pids_with(const std::string& ps_program, const std::vector<uint32_t>& roots);

// SIGKILL to every process of the roots' trees, then to each root's process group. Pids 0
// and 1 are never signalled. Callers pass the shells' pids of the terminals they took out of
// the terminal registry (after releasing its lock).
void pids_of_processes(const std::vector<uint32_t>& roots);
void pids_of_processes_with(const std::string& ps_program, const std::vector<uint32_t>& roots);

// The locks of the process-wide lists of open terminals and of script runs.
std::unique_lock<std::mutex> lock_global_list_b();
std::unique_lock<std::mutex> lock_global_process_list();

}  // namespace pellakin::coding_git
