#pragma once
// The engine's skill copies and its lock folder kept out of `git status`: lines in the
// repository's own info/exclude (never a committed file), as the repo map keeps `.pellakin/` out.
// Only the copies the lock records are named, so a skill folder the user made still shows.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::memory {

// `exclude` with the block of the workspace at `prefix` ("" for the repository's top, else
// "sub/dir/") replaced: its header "# Pellakin skill copies[ in PREFIX] (local only)", the lock
// folder, then each name's copy in both roots. The block's lines are those right after the
// header that name a path of that workspace; every other line stays as it was.
std::string skill_exclude_text(std::string_view exclude, std::string_view prefix, const std::vector<std::string>& names);

// Rewrites info/exclude of the repository the workspace is in (found by walking up to a `.git`
// folder or `gitdir:` file, a linked worktree's shared folder included); nothing outside one.
Status exclude_skill_copies(const std::filesystem::path& workspace, const std::vector<std::string>& names);

}  // namespace pellakin::memory
