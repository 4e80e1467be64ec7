#pragma once
// A repository read from its files alone, for the after-turn look where a run may write: no git
// starts there (a run's configuration could make it fetch through the run's own program, or run
// a filter of its choosing), and nothing is followed through a link.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/src/run/task_changes.hpp"

namespace pellakin::coding_git {

// The folder at or above `folder` that holds a `.git` entry (of any kind), or nothing.
std::optional<std::filesystem::path> repo_top_from_files(const std::filesystem::path& folder);

// The repository at `top` (whose `.git` is a folder, not a link or a gitfile) as the report shows
// it: its branch, origin, the commits of its reflog since `since` (seconds) and whether its
// branch's tracking ref holds its head. Its changed paths are not read (no git runs), so `dirty`
// stays 0. Nothing when `top/.git` is no such folder.
std::optional<run::ExternalRepo> repo_from_files(const std::filesystem::path& top, int64_t since);

}  // namespace pellakin::coding_git
