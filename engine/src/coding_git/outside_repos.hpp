#pragma once
// The repositories outside its workspace that a run worked in, with the run's commits there and
// the pull requests it opened, merged, closed or showed. Read from the run's own tool events and
// from read-only git in the folders found there (from the files alone where a run may write);
// nothing is asked of GitHub.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/run/task_changes.hpp"
#include "engine/src/run/task_live_record.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// git in `folder` with the repository's filter options, 2 seconds; the trimmed output or nothing.
rt::Task<std::optional<std::string>> outside_git(std::string folder, std::optional<std::vector<std::string>> filters,
                                                 std::vector<std::string> args);

// The repository's top folder, or nothing.
rt::Task<std::optional<std::filesystem::path>> repo_top_folder(std::filesystem::path folder);

// The repository as the report shows it, without pull requests; nothing when its filter
// configuration cannot be read. `since` is the run's start in seconds. Where a run may change
// it (run_may_change), read from its files alone (repo_from_files): no git starts there.
rt::Task<std::optional<run::ExternalRepo>> inspect_outside_repo(std::filesystem::path top, int64_t since);

// At most five repositories; the caller bounds the whole walk in time. `own_top`: the
// workspace's top as the caller's step already asked git for it (else asked here).
rt::Task<std::vector<run::ExternalRepo>> track_outside_repos(std::vector<run::ToolEntry> events,
                                                             std::filesystem::path workspace,
                                                             std::filesystem::path home, int64_t since,
                                                             std::optional<std::filesystem::path> own_top = std::nullopt);

}  // namespace pellakin::coding_git
