#pragma once
// The names the walls make in a work tree (an empty included file, a missing include's folder, a
// root's ".claude", the placeholders of a bare repository kept in the tree, the engine's claude
// files holding an empty object where the home lies in a work tree) kept out of git's view:
// listed in a block of the repository's own info/exclude, never a committed file. So no
// status shows them, no Commit or checkpoint takes them, and a hook's `git stash -u` or
// `git clean -d` leaves them where the walls hold them. A name the user fills (a file with
// bytes, a folder with entries) leaves the block at the next walls' making and shows again; a
// tracked one shows its changes whatever the block says.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {

inline constexpr std::string_view kPlaceholdersHeader = "# Pellakin sandbox placeholders (local only)";
inline constexpr std::string_view kPlaceholdersEnd = "# End of Pellakin sandbox placeholders";

// The block's lines (each "/" and a path from the work tree's top, a folder's ending in "/").
std::vector<std::string> placeholder_lines(std::string_view exclude);

// `exclude` with its block replaced by one holding `lines`, at its end; no block when `lines` is
// empty. Every other line stays as it was.
std::string placeholder_exclude_text(std::string_view exclude, const std::vector<std::string>& lines);

// Writes the block of each repository whose work tree holds one of `placeholders` (paths of
// names the walls make, whatever form they are in now) or whose git folder the request holds:
// the placeholders still empty, with the block's earlier lines still empty in every work tree of
// the repository. Only git folders the request holds are written, beneath them without
// following a link; a name inside a git folder (which no status lists) gets no line.
void exclude_placeholders(const SandboxRequest& req, const std::vector<std::string>& placeholders);

// Before walls make the stand-ins `folders` and `files` (missing now, or as made): their lines go
// in first, so no `git status` meanwhile finds a stand-in its line does not hide yet. The
// exclude_placeholders after the making keeps the lines of those made.
void exclude_before_making(const SandboxRequest& req, const std::vector<std::string>& folders,
                           const std::vector<std::string>& files);

// The block of the repository `folder` lies in, without the lines that hide a user's file in any
// of its work trees: every work tree of a repository reads its one info/exclude, so a settings
// file the user makes in one worktree while the walls hold a stand-in of that name in another is
// hidden until the block is written again. Adds no line and makes no file; a line whose name is
// missing stays (walls may be about to make it).
void prune_placeholder_lines(const std::string& folder);

// The git folder whose info/exclude git reads for `folder` (a work tree's top or a folder in it):
// the nearest ".git" folder at or above it, or for a linked worktree the repository that records
// it as its own. None where that nearest ".git" is a link or a gitfile no repository records, or
// where there is none.
std::optional<std::string> work_tree_repository(const std::string& folder);

// The same for the repository just made at `work_tree` (its ".git" folder, or a linked worktree's
// gitfile) and the settings folders and files the walls make at its top, as the next walled run's
// start would write it: a commit of everything there before that takes none of them.
void exclude_root_placeholders(const std::string& work_tree);

}  // namespace pellakin::sandbox
