#pragma once
// Bringing GitHub's latest state into the workspace of an agent the service tied to a repository,
// before its run: an empty folder is cloned, files without git are adopted and merged, a
// repository is rebased onto its origin. What cannot be merged stays as it was, with a sentence.
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/workspace_sync.hpp"

namespace pellakin::coding_git {

inline constexpr std::string_view pull_conflict_text =
    "GitHub's files conflict with the workspace's files, so they were not merged. The workspace's files were kept.";

struct GithubPull {
  bool failed = false;                 // the sync did not happen
  std::optional<std::string> message;  // why, or (not failed) what was kept
  bool operator==(const GithubPull&) const = default;
};

// The service's repository as "https://github.com/{owner}/{name}": only that address (with or
// without ".git") or "owner/name" is taken, so nothing else ever reaches git as a remote.
std::optional<std::string> github_sync_address(std::string_view repo);

// Merges `ref` allowing unrelated histories; a conflict is aborted and answers false.
rt::Task<Result<bool>> merge_unrelated(std::string folder, GitOverrides overrides, std::string ref);

// A rebase or merge that a killed git left half done is undone.
rt::Task<void> abort_unfinished_merge(std::string folder, GitOverrides overrides);

// The pre-run sync of workspace `folder` with `repo`; `host` ("mac" or "cloud") names its
// commits and the fallback branch "cv/{host}". Takes the repository lock. Never throws.
rt::Task<GithubPull> sync_workspace_from_github(std::string folder, std::string repo, std::string host);

}  // namespace pellakin::coding_git
