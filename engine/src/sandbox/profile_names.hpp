#pragma once
// The names a profile protects that must exist before a run starts: the sandbox holds a path
// read-only only where it exists, so a protected name that is missing could be made by the run
// (and then loaded by a claude program outside it).
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {

// Makes, where they are missing, each claude configuration folder with the folders and the
// settings and instruction files claude loads from it, ~/.claude.json, and each root's ".claude"
// folder and ".mcp.json" (a root that is a repository's git folder or a claude configuration folder excepted),
// and each git folder's hooks and worktree configuration (make_git_placeholders); what of these
// lies in a repository's work tree is kept out of its status (exclude_placeholders).
// JSON files get an empty object, which claude reads as no setting; failures are left to the
// profile (nothing is made then).
void make_protected_names(const SandboxRequest& req);

// Whether `file` is a root's ".mcp.json" as those walls made it (holding no server, not a link):
// the engine's, not a file of the project's.
bool is_made_mcp_placeholder(const std::string& file);

// After a walled turn in `root`: the settings stand-ins at its top that still hold nothing (an
// empty folder, a ".mcp.json" naming no server, either made at or after `made_since`) are taken
// away, with their lines in the repository's exclude file, so the folder is as the user left it:
// a settings file the user makes there later shows in git and in the chat's listing. The next
// walls make them again.
void remove_settings_stand_ins(const std::string& root, std::time_t made_since);

// Whether `file` is a settings stand-in (a root's ".mcp.json" as made) at a root a StandInsHold
// holds now: the walls' while they stand, whatever the exclude file says.
bool held_stand_in(const std::string& file);
// Those at `folder` or below it (real paths).
std::vector<std::string> held_stand_ins_below(const std::string& folder);

// How many times stand-ins have been taken away so far: walls made before a removal hold names
// that are no longer there (a missing one is a root's to make), so walls kept for reuse are made
// again after one.
uint64_t stand_ins_removals();

// A walled turn or side question going in `root`: its walls hold the stand-ins' names by mounts
// that a removal on the host would detach from them (the run could then make the file). Taken
// before the walls start; while another hold of the root lives its stand-ins stay, and the last
// turn to end takes away those made since the first hold began. A hold dropped without
// end_and_clear leaves them (the next walls find them).
class StandInsHold {
 public:
  explicit StandInsHold(std::string root);
  ~StandInsHold();
  StandInsHold(const StandInsHold&) = delete;
  StandInsHold& operator=(const StandInsHold&) = delete;
  // Ends the hold; where it was the root's last, remove_settings_stand_ins for it.
  void end_and_clear();

 private:
  void end(bool clear);
  std::string root_;
};

}  // namespace pellakin::sandbox
