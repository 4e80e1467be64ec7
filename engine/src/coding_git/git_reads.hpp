#pragma once
// The chat's read-only git commands: status, branches and log.
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::coding_git {

struct BranchEntry {
  std::string name;
  bool current = false;
  std::optional<std::string> upstream;
  std::string sha;
  bool remote = false;
  bool operator==(const BranchEntry&) const = default;
};
// One `for-each-ref` line of HEAD mark, ref, short name, upstream and short id (0x1F apart);
// none for short lines and for remote HEAD refs.
std::optional<BranchEntry> parse_branch_line(std::string_view line);
Json branch_json(const BranchEntry& branch);

struct LogEntry {
  std::string sha;
  std::string subject;  // redacted
  std::string author;   // redacted
  int64_t at = 0;       // milliseconds
  bool operator==(const LogEntry&) const = default;
};
// One record of id, author, time and subject (0x1F apart); none when a field is missing or the
// time is not an integer.
std::optional<LogEntry> parse_log_record(std::string_view record);
Json log_json(const LogEntry& entry);

// A repository outside the chat's folder that one of the agent's runs recorded as changed.
rt::Task<Result<std::string>> resolve_agent_repo(core::CorePtr core, std::string agent_id, std::string repo_path);

rt::Task<dispatch::CommandReply> git_status_command(dispatch::CommandContext ctx, dispatch::AgentThreadRequest r);
rt::Task<dispatch::CommandReply> git_branches_command(dispatch::CommandContext ctx, dispatch::AgentThreadRequest r);

// The chat's newest commits, `limit` of them (50 when none, kept within 1..100), or those of a
// repository outside its folder that one of the agent's runs changed.
struct GitLogRequest : dispatch::AgentThreadRequest {
  std::optional<uint64_t> limit;
  std::optional<std::string> repo_path;
};
inline constexpr auto git_log_args = dispatch::arg_fields<GitLogRequest>({
    dispatch::arg<&GitLogRequest::agent_id, GitLogRequest>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&GitLogRequest::thread_id, GitLogRequest>("thread_id"),
    dispatch::arg<&GitLogRequest::limit>("limit"),
    dispatch::arg<&GitLogRequest::repo_path>("repo_path", dispatch::TextUse::system),
});
rt::Task<dispatch::CommandReply> git_log_command(dispatch::CommandContext ctx, GitLogRequest r);

}  // namespace pellakin::coding_git
