#pragma once
// Bookkeeping of the children a turn starts: their entry in the engine's process table (and the
// runner guard), the bounded capture of their standard error, and the scans of a kept-warm
// program's process group that make sure no stray process outlives a turn or sits under a
// parked program.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/fd.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/notify.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/run/child_guard.hpp"
#include "engine/src/sandbox/refused_writes.hpp"

namespace pellakin::turn {

// Enters a started agent program in the process table under the run engine's key (agent, chat,
// task, pid), so stopping the task or the agent ends it, and announces its group to the runner
// guard. A negative pid (no known process) is entered but not announced. Ending the armed guard
// kills the group; a turn that parks its program disarms it first.
run::ChildProcessGuard register_turn_child(core::Core& core, std::string_view agent_id,
                                           std::optional<int64_t> thread_id, int64_t task_id, pid_t pid);

// The first 8192 bytes a child wrote and its latest ones (trimmed to the last 8192 whenever they
// pass 16384).
class StderrCapture {
 public:
  static constexpr std::size_t head_limit = 8192;
  static constexpr std::size_t tail_keep = 8192;
  static constexpr std::size_t tail_limit = 16384;

  void append(std::string_view chunk);
  void clear();
  // The head, then "\n…\n" and the last 8192 bytes when anything was dropped or the tail holds
  // more than that; invalid UTF-8 replaced.
  std::string text() const;

 private:
  std::string head_;
  std::string tail_;
  bool truncated_ = false;
};

// Reads the pipe to its end (a read error ends it too) and gives the captured text.
rt::Task<std::string> collect_stderr(UniqueFd pipe);

// The capture of a process that may outlive its turn (kept warm): filled by its own task, shared
// with every turn that uses the process.
struct SharedStderr {
  std::mutex mutex;  // over capture and finished
  StderrCapture capture;
  bool finished = false;
  core::Notify finished_signal;
};

std::shared_ptr<SharedStderr> start_shared_stderr_capture(UniqueFd pipe);
// Waits until the pipe has ended, then gives the text.
rt::Task<std::string> shared_stderr_text(std::shared_ptr<SharedStderr> shared);
// Forgets what was written so far (a taken warm process reports only its new turn).
void clear_shared_stderr(SharedStderr& shared);

struct GroupMember {
  std::string command;
  pid_t pid = 0;
  pid_t ppid = 0;
  uint64_t start = 0;  // clock ticks after boot, where the listing read it (walls'); 0 otherwise
  bool operator==(const GroupMember&) const = default;
};

// The members of one `ps -axww -o pid=,ppid=,pgid=,command=` listing in the group, without the
// group leader and the engine itself. Lines whose numbers do not parse are skipped.
std::vector<GroupMember> parse_group_listing(std::string_view listing, pid_t pgid, pid_t self);
// The group's members from /proc; where it cannot be read, from ps (2 s limit): nothing when
// that is missing, fails or takes too long.
std::optional<std::vector<GroupMember>> list_process_group(pid_t pgid);
std::optional<std::vector<GroupMember>> list_process_group_by_ps(pid_t pgid);

struct Descendants {
  std::vector<pid_t> descendants;
  std::vector<pid_t> others;
};
Descendants split_descendants(pid_t root, const std::vector<GroupMember>& members);

// The program's descendants that are not one of its expected children (its MCP servers) or
// below one.
std::vector<pid_t> unexpected_new_processes(pid_t program, const std::vector<GroupMember>& members,
                                            const std::vector<pid_t>& expected_children);

// The server commands of a run's MCP configuration; a text that is not JSON gives none.
std::vector<std::string> mcp_command_prefixes(std::string_view mcp_config);

// A walled program's processes, asked in its walls' own process namespace. The engine starts
// the walls' keeper, whose group holds only itself and the namespace's first process: that one
// starts the program in a session of its own, so no process of the run is in the keeper's group,
// and every one is below the first process (orphans are re-parented to it).
struct WalledProcesses {
  pid_t program = 0;  // the program itself (the first process's first child); 0 when none runs
  std::vector<GroupMember> members;  // every other process below the first process
  std::vector<pid_t> walls_own;      // the first process's own helpers among them
  bool operator==(const WalledProcesses&) const = default;
};
// Nothing when the keeper's child is not a namespace's first process (not such walls) or the
// kernel keeps no lists of children; no process at all before the keeper has started the first.
std::optional<WalledProcesses> list_walled_processes(pid_t keeper);

// A process told apart from a later one given the same pid by its start (0 where unknown).
struct KnownProcess {
  pid_t pid = 0;
  uint64_t started = 0;
  bool operator==(const KnownProcess&) const = default;
};

// What may run under a kept program: the MCP servers it had started when it reported itself
// ready (its direct children then whose command starts with a server command of the run's
// configuration), and what they start. A process that appears later is the run's, whatever its
// command line says. A walled program's are read in its walls (`list_walled_processes`).
struct ReadyServers {
  std::vector<KnownProcess> servers;
  bool walled = false;  // read in the program's walls, not the keeper's group
  bool operator==(const ReadyServers&) const = default;
};
// Nothing when the scan failed: the program is then never kept.
std::optional<ReadyServers> scan_ready_servers(pid_t program, const std::vector<std::string>& server_commands,
                                               bool walled = false);
// What a walled program's turn end killed of what its run left outside the program's own
// group (a `setsid … &`), which would outlive the turn without the walls.
using EndedStrays = std::vector<sandbox::LeftProgram>;

// Kills every member of the program's group that is not its descendant, and tells whether the
// program may be parked: its servers were recorded, the scan worked and nothing but those
// servers (the same processes still) and their descendants runs under the program. In walls the
// group is everything the run left; `ended` gets what of it lay outside the program's group.
bool end_of_turn_group_check(pid_t program, const std::optional<ReadyServers>& ready, bool walled = false,
                             EndedStrays* ended = nullptr);

}  // namespace pellakin::turn
