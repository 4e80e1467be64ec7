#pragma once
// Removing the worktrees of archived or long-untouched coding chats, unless they hold work the
// agent's rule keeps or a task, script or terminal still uses them. Run by the command and
// hourly by the background clean-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::workspace {

struct CleanupRule {
  std::string keep_when;
  std::optional<uint32_t> after_days;
};

// The agent's own rule, else the settings' texts (either may be absent).
CleanupRule cleanup_rule_for(const agent::AgentCoding& coding, const std::optional<std::string>& keep_when_setting,
                             const std::optional<std::string>& after_days_setting);

// "+7" and " 7 " are 7; 0, 3651, "-7" and "7d" are none.
std::optional<uint32_t> cleanup_days_setting(std::string_view text);

struct RemovedWorktree {
  int64_t thread_id = 0;
  std::string path;
  std::string reason;
};

struct CleanupReport {
  std::vector<RemovedWorktree> removed;
  int64_t kept = 0;
};

// {"removed":[{"threadId","path","reason"}...],"kept":n}
Json cleanup_report_json(const CleanupReport& report);

// One pass over every ready worktree. `automatic` passes remove nothing without a day limit and
// keep every worktree of agents whose rule is "any".
rt::Task<CleanupReport> worktree_cleanup_core(core::CorePtr core, bool dry_run, bool automatic);

struct WorktreeCleanupRequest {
  bool dry_run = false;
};
inline constexpr auto worktree_cleanup_args = dispatch::arg_fields<WorktreeCleanupRequest>(
    {dispatch::arg<&WorktreeCleanupRequest::dry_run>("dry_run", dispatch::ArgNeed::optional)});
rt::Task<dispatch::CommandReply> worktree_cleanup_command(dispatch::CommandContext ctx, WorktreeCleanupRequest r);

}  // namespace pellakin::workspace
