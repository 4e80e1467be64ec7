#pragma once
// The search of a workspace for the repositories nested in it, at any depth: run before and after
// every sandboxed turn over the whole tree, so what a search read is kept for the next one of
// the same root, and one search is handed from the engine's own look to the walls built after it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/sandbox/exec/change_times.hpp"
#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {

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
  // ".git" entries that are links: git follows one to its git folder, which the walls leave to
  // the folder's own rules (the link itself is the user's layout, or a run's to make).
  std::vector<std::string> git_links;
  bool complete = true;
  std::size_t listed = 0;
};
inline constexpr std::chrono::nanoseconds kChangeTimeUnsureWithin = sandbox_exec::kChangeTimeUnsureWithin;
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

}  // namespace pellakin::sandbox
