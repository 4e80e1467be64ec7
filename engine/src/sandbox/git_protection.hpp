#pragma once
// What git runs programs from, in every git folder of the request's repositories: the entry
// itself, its configuration (also "config.worktree", read once a repository turns worktree
// configuration on), its hooks, the files that configuration includes, and the same for each
// submodule's git folder under "modules" (at any depth) and each worktree's git folder. A run
// that could write any of them would have the user's own git run its program outside.
#include <optional>
#include <string>
#include <vector>

#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {

struct GitProtection {
  std::vector<std::string> folders;  // held with all they hold
  std::vector<std::string> files;    // held by name
  std::vector<std::string> missing;  // names no run may make (held by name alone)
};

// Every git folder of the request's repositories: the listed ones, each submodule's under
// "modules" (at any depth) and each worktree's.
std::vector<std::string> every_git_folder(const SandboxRequest& req);

// Only names that exist are held: a missing name inside a git folder is made before the run
// (make_git_placeholders), since holding its folder would stop git itself from writing there; the
// missing old remote folders of each git folder are `missing`, for the rule that lets no run make
// them.
GitProtection git_protection(const SandboxRequest& req);

// The folders of remotes git reads beside the configuration ("remotes/<name>", "branches/<name>":
// an address and refspecs, taken for a remote the configuration does not name), which git writes
// nothing to. A run's file there would have the user's Fetch and Push, and the app's, talk to the
// run's address. Held with the configuration; a missing one by name alone, as holding the git
// folder would stop git.
inline constexpr const char* kOldRemoteFolders[] = {"remotes", "branches"};

// Makes the missing "hooks" folder and "config.worktree" of each git folder (empty, which git
// reads as nothing), the "commondir" of each of the request's own git folders (naming itself),
// and each missing included file inside a root (empty), so that the run finds them held rather
// than free to make. Each takes the owner of the folder it is made in (a root engine over another
// user's repository). The placeholders' paths come back, those made before too, in whatever form
// they are now: the caller keeps them out of git's view (exclude_placeholders).
std::vector<std::string> make_git_placeholders(const SandboxRequest& req);

// A folder with a regular HEAD file (a ".git" folder or a submodule's or worktree's git folder).
bool is_git_folder(const std::string& path);

// Every git folder of the repositories whose git folders are `listed`: those, their worktrees'
// and their submodules' (and the submodules' own submodules and worktrees).
std::vector<std::string> git_folders_of_listed(const std::vector<std::string>& listed);

// A bare repository: a git folder by its own name (HEAD, objects and refs), not only a ".git".
bool is_bare_repository(const std::string& path);

// A real folder (not a link) with no entries: how the folders the walls make stay until someone
// puts something in them.
bool is_empty_folder(const std::string& path);

// The user's own git configuration files: the global ones (git reads XDG_CONFIG_HOME's "git/config"
// in place of the home's ".config/git/config", so both where it is set) and the system one.
std::vector<std::string> users_git_configs(const std::string& home, const std::optional<std::string>& config_folder);

// The files a git configuration file includes ("include.path", "includeIf.*.path"), followed
// through the included files; canonical, missing ones too.
std::vector<std::string> git_config_includes(const std::string& config_file, const std::string& home);

// The user's own git configuration files with the files they include.
std::vector<std::string> users_config_files(const std::string& home, const std::optional<std::string>& config_folder);

// The credential helpers one configuration file names ("credential.helper",
// "credential.<url>.helper"), its includes not followed; none for a file that is not there.
std::vector<std::string> git_credential_helpers(const std::string& config_file);

// What the system's git answers `git config --file FILE --no-includes QUERY...` (of `text` on its
// standard input in place of the file, when given); none when git could not run.
std::optional<std::string> git_config_file_output(const std::string& file, const std::optional<std::string>& text,
                                                  const std::vector<std::string>& query);

// One entry of a configuration as git lists it: its key (section and name in lower case) and
// its value, empty for a key given none.
struct GitConfigFileEntry {
  std::string key, value;
  bool operator==(const GitConfigFileEntry&) const = default;
};

// The entries git lists for `git config --file FILE --no-includes -z QUERY...` (`--list`, or
// `--get-regexp KEYS`), of `text` in place of the file when given; none when git could not run.
std::optional<std::vector<GitConfigFileEntry>> git_config_file_entries(const std::string& file,
                                                                      const std::optional<std::string>& text,
                                                                      const std::vector<std::string>& query);

}  // namespace pellakin::sandbox
