#pragma once
// What git runs programs from, in every git folder of the request's repositories: the entry
// itself, its configuration (also "config.worktree", read once a repository turns worktree
// configuration on), its hooks, the files that configuration includes, and the same for each
// submodule's git folder under "modules" (at any depth) and each worktree's git folder. A run
// that could write any of them would have the user's own git run its program outside.
#include <string>
#include <vector>

#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {

struct GitProtection {
  std::vector<std::string> folders;  // held with all they hold
  std::vector<std::string> files;    // held by name
};

// Only names that exist are listed: a missing name inside a git folder is made before the run
// (make_git_placeholders), since holding its folder would stop git itself from writing there.
GitProtection git_protection(const SandboxRequest& req);

// Makes the missing "hooks" folder and "config.worktree" of each git folder (empty, which git
// reads as nothing), the "commondir" of each of the request's own git folders (naming itself),
// and each missing included file inside a root (empty), so that the run finds them held rather
// than free to make.
void make_git_placeholders(const SandboxRequest& req);

// The git folders below `root` (".git" folders and bare repositories, to a bounded depth and
// count, package stores left out), canonical.
std::vector<std::string> nested_git_folders(const std::string& root);

// The files a git configuration file includes ("include.path", "includeIf.*.path"), followed
// through the included files; canonical, missing ones too.
std::vector<std::string> git_config_includes(const std::string& config_file, const std::string& home);

}  // namespace pellakin::sandbox
