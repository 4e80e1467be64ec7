#pragma once
// Landing a run's work in its workspace's repository: the overrides every git call of a sync
// gets (filters off, the engine's identity where the repository has none, never written into
// its configuration), whether the workspace belongs to the repository it should go to, the
// commit of what the run left, and how many local commits its origin still lacks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/command_output.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

using namespace std::chrono_literals;

// The limit of every git call that changes the repository or talks to its origin.
inline constexpr std::chrono::milliseconds workspace_git_limit = 60s;

inline constexpr std::string_view sync_no_origin_text = "The workspace has no GitHub origin, so it was not synced.";
inline constexpr std::string_view sync_other_repo_text =
    "The workspace is linked to another repository, so it was not synced.";
inline constexpr std::string_view sync_settings_text =
    "The workspace's git settings could not be read, so it was not synced.";
inline constexpr std::string_view sync_detached_text = "The workspace is on a detached HEAD, so it was not synced.";
inline constexpr std::string_view default_commit_subject = "Work from Corvessa";

using GitOverrides = std::vector<std::string>;

// git with the overrides before the subcommand, 60 seconds.
rt::Task<Result<process::CommandOutput>> workspace_git(std::string folder, GitOverrides overrides,
                                                       std::vector<std::string> args);
// The output when git exited 0, else its error text.
Result<process::CommandOutput> git_ok_or_error(Result<process::CommandOutput> output);

// `config --get key` answered something.
rt::Task<bool> git_config_is_set(std::string folder, GitOverrides overrides, std::string key);
// The filter overrides plus "user.name" and "user.email" where the repository sets none; none
// when the folder is no repository.
rt::Task<std::optional<GitOverrides>> ensure_git_identity(std::string folder);

// The configured address of the workspace's "origin", or none (no ".git", no repository, no
// origin).
rt::Task<std::optional<std::string>> workspace_git_dir(std::string folder);
// Success when the origin names the expected repository; else the refusal sentence.
rt::Task<Status> check_sync_origin(std::string folder, std::string expected);

// A line of `rev-parse --git-dir` output as a canonical path (the joined one when that fails).
std::string git_dir_line_path(std::string_view line, const std::string& folder);
// The origin's default branch from `ls-remote --symref`; "main" when it names none.
rt::Task<Result<std::string>> remote_default_branch(std::string folder, GitOverrides overrides);
// The origin's default branch: what origin/HEAD names, else what the origin says.
rt::Task<Result<std::string>> origin_head_branch(std::string folder, GitOverrides overrides);
// For a linked worktree, the origin's default branch when it is not `current`; else none.
rt::Task<std::optional<std::string>> origin_default_branch(std::string folder, GitOverrides overrides,
                                                           std::string current);

enum class CommitOutcome { committed, nothing_to_commit };
// Stages everything and commits it when something is staged; never signed.
rt::Task<Result<CommitOutcome>> workspace_commit(std::string folder, GitOverrides overrides, std::string message);
// Local commits that "origin/{branch}" (else every origin branch) lacks; an error when git could
// not count them, so unpushed work is never taken for none.
rt::Task<Result<int64_t>> commits_ahead_of_origin(std::string folder, GitOverrides overrides, std::string branch);

// The first `n` characters of `text`, then trimmed.
std::string trim_to_string(std::string_view text, std::size_t n);
int64_t unix_now_secs();

// The commit subject of a run: its prompt's headline, redacted and cut to 72 characters, or
// "Work from Corvessa".
std::string run_commit_subject(std::string_view prompt);

struct SyncOutcome {
  GitOverrides overrides;
  std::string branch;
  std::optional<std::string> default_branch;
  bool committed = false;
  int64_t ahead = 0;
  // Something to land: a new commit, or commits the origin lacks.
  bool has_work() const { return committed || ahead > 0; }
};

// The sync of a finished run before its work is landed: identity, origin, branch, commit and
// count, in that order; the first step that stops it gives its sentence (redacted).
rt::Task<Result<SyncOutcome>> sync_workspace_with_origin(std::string folder, std::string expected_repo,
                                                         std::string commit_subject);

}  // namespace pellakin::coding_git
