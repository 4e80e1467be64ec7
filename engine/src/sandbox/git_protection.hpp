#pragma once
// What git runs programs from, in every git folder of the request's repositories: the entry
// itself, its configuration (also "config.worktree", read once a repository turns worktree
// configuration on), its hooks, the files that configuration includes, and the same for each
// submodule's git folder under "modules" (at any depth) and each worktree's git folder. A run
// that could write any of them would have the user's own git run its program outside.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {

struct GitProtection {
  std::vector<std::string> folders;  // held with all they hold
  std::vector<std::string> files;    // held by name
};

// Every git folder of the request's repositories: the listed ones, each submodule's under
// "modules" (at any depth) and each worktree's.
std::vector<std::string> every_git_folder(const SandboxRequest& req);

// Only names that exist are listed: a missing name inside a git folder is made before the run
// (make_git_placeholders), since holding its folder would stop git itself from writing there.
GitProtection git_protection(const SandboxRequest& req);

// Makes the missing "hooks" folder and "config.worktree" of each git folder (empty, which git
// reads as nothing), the "commondir" of each of the request's own git folders (naming itself),
// and each missing included file inside a root (empty), so that the run finds them held rather
// than free to make. Each takes the owner of the folder it is made in (a root engine over another
// user's repository). The placeholders' paths come back, those made before too, in whatever form
// they are now: the caller keeps them out of git's view (exclude_placeholders).
std::vector<std::string> make_git_placeholders(const SandboxRequest& req);

// What lies below a root at any depth (package stores left out): its git folders (".git" folders
// and bare repositories) and its gitfiles (a submodule's or worktree's ".git"), canonical.
// `complete` is false when the root held more than `most_folders` folders: the search stopped,
// and a repository past that point would be free to write.
// A folder the last search of the same root read is read again only when it changed since: a
// new entry, a removal or a rename in a folder moves its change time, which no program can set
// back. One whose change time lay `unsure_within` or less before that read (a clock's tick or a
// coarse filesystem's second), or on a filesystem whose change times are not this machine's (a
// network one), is read again anyway. `listed` counts the folders read now.
struct NestedGit {
  std::vector<std::string> folders;
  std::vector<std::string> gitfiles;
  bool complete = true;
  std::size_t listed = 0;
};
inline constexpr std::chrono::nanoseconds kChangeTimeUnsureWithin = std::chrono::seconds(2);
NestedGit nested_git(const std::string& root, std::size_t most_folders = kMostSearchedFolders,
                     std::chrono::nanoseconds unsure_within = kChangeTimeUnsureWithin);
// Whether the filesystem of `folder` keeps change times a search may trust.
bool change_times_kept(const std::string& folder);

// nested_git searched now and kept for a moment for the next walls of `root`, which take it in
// place of searching the tree again: the engine looks for a turn's new repositories right before
// its own steps there, whose walls would otherwise walk the same tree a second time.
NestedGit nested_git_for_next_walls(const std::string& root);
// The same promised now and searched by whichever asks first, `searched()` or the next walls of
// `root` (the other waits for that answer): the engine's look for a turn's new repositories then
// runs beside its steps that need no walls, and the walls built meanwhile take that one search.
class PromisedSearch {
 public:
  struct State;
  explicit PromisedSearch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  NestedGit searched() const;

 private:
  std::shared_ptr<State> state_;
};
PromisedSearch promise_nested_git_for_next_walls(const std::string& root);
// The same kept for every walls of `root` built until its run starts (a turn's listing, its
// checkpoint's walls, the run's own), not taken once: end_search_before_run drops it as the run's
// walls are built, and it is never kept past the moment either.
PromisedSearch promise_nested_git_until_run(const std::string& root);
// The run of `root` starts: a search promised before it no longer shows the tree.
void end_search_before_run(const std::string& root);
// What nested_git_for_next_walls kept for `root` within the moment, with the same bound, taken
// once; else a new search.
NestedGit nested_git_for_walls(const std::string& root, std::size_t most_folders);

// A real folder (not a link) with no entries: how the folders the walls make stay until someone
// puts something in them.
bool is_empty_folder(const std::string& path);

// The files a git configuration file includes ("include.path", "includeIf.*.path"), followed
// through the included files; canonical, missing ones too.
std::vector<std::string> git_config_includes(const std::string& config_file, const std::string& home);

// The values of the keys matching `keys` (a regular expression, as git's --get-regexp takes) in
// one configuration file, its includes not followed; none for a file that is not there.
std::vector<std::string> git_config_file_values(const std::string& config_file, const std::string& keys);

// What the system's git answers `git config --file FILE --no-includes QUERY...` (of `text` on its
// standard input in place of the file, when given); none when git could not run.
std::optional<std::string> git_config_file_output(const std::string& file, const std::optional<std::string>& text,
                                                  const std::vector<std::string>& query);

}  // namespace pellakin::sandbox
