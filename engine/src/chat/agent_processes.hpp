#pragma once
// The processes agents left running (a dev server, a watcher, a hung build): found in the
// system's process list by the process group of a program the engine started for an agent, by
// descent from such a process, or by a working folder inside an agent's workspace; and the
// safe stop of one of them, which first proves the pid still names the listed process.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::chat {

// One parsed line of `ps -o pid=,ppid=,pgid=,uid=,tty=,etime=,command=`.
struct ProcessRow {
  int32_t pid = 0, ppid = 0, pgid = 0;
  uint32_t uid = 0;
  bool has_terminal = false;
  int64_t elapsed_seconds = 0;
  std::string command;
};

// (first field, trimmed rest), cut at the first white space; none without white space.
std::optional<std::pair<std::string_view, std::string_view>> split_first_field(std::string_view text);
// [[D-]HH:]MM:SS in seconds; none for one or four parts, a bad number or an overflow.
std::optional<int64_t> parse_elapsed_time(std::string_view text);
std::optional<ProcessRow> parse_process_line(std::string_view line);
// Runs ps (engine PATH, then /bin/ps, /usr/bin/ps) with LC_ALL=C; unparsable lines are skipped.
Result<std::vector<ProcessRow>> read_process_list();

// Too broad to claim processes or to be measured: fewer than three path components, or the
// home folder or one of its ancestors.
bool is_broad_workspace(const std::filesystem::path& path);
// The pids of the children the engine runs at this moment (its process table).
std::vector<pid_t> engine_child_pids(core::Core& core);

// What attribution works on, gathered once per listing.
struct ProcessSnapshot {
  std::vector<ProcessRow> rows;
  std::vector<std::pair<std::string, std::filesystem::path>> roots;  // agent id, canonical workspace
  std::map<pid_t, std::string> owners;                                // process_owner_map copy
  std::vector<pid_t> known;                                           // engine_child_pids
  pid_t me = 0;
  uint32_t uid = 0;
  int64_t now_ms = 0;
};
using CwdLookup = std::function<std::optional<std::string>(pid_t)>;

// The rows that belong to an agent, in row order, masked and cut to 300 characters.
std::vector<core::AgentProcess> attribute_processes(const ProcessSnapshot& snapshot, const CwdLookup& cwd_of);
Result<std::vector<core::AgentProcess>> collect_agent_processes(core::Core& core, const CwdLookup& cwd_of);

// Replaces the engine's listed processes on success.
Result<std::vector<core::AgentProcess>> list_agent_processes_body(core::Core& core, const CwdLookup& cwd_of);
// SIGTERM to a listed process that is still the same one, SIGKILL about 3 s later (on a thread
// of its own) when it still runs; "Process is not listed" otherwise.
Status stop_agent_process_body(core::Core& core, int32_t pid, const CwdLookup& cwd_of);

std::string agent_processes_json(const std::vector<core::AgentProcess>& list);

rt::Task<dispatch::CommandReply> list_agent_processes_command(dispatch::CommandContext ctx, dispatch::Args);
struct ProcessRef {
  int32_t pid = 0;
};
inline constexpr auto process_ref_args = dispatch::arg_fields<ProcessRef>({dispatch::arg<&ProcessRef::pid>("pid")});
rt::Task<dispatch::CommandReply> stop_agent_process_command(dispatch::CommandContext ctx, ProcessRef r);

}  // namespace pellakin::chat
