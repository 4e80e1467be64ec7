#pragma once
// The user's own programs the engine starts for the user (gh, the password managers' programs)
// come only from where no run can write: looked up on this path with the home's folders left out
// (rt::find_program_outside_runs), and started with it as their PATH, less the shims folders
// (rt::without_shim_folders).
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::core {

struct Core;

// Core::user_programs_path's path, or the system's program folders where none was installed.
std::string user_program_path(const Core& core);

// A program the engine starts by the name the user gave it (the agent programs, curl, a protocol
// agent's or an MCP server's command), outside every wall or shown to a run. A name with a folder
// in it is the file the user named, taken as it stands when it can be started. A bare name is
// looked up along `search_path` without the folders a run may write first: a run could make a
// program of that name there, in a folder of the path that was missing, ahead of the user's. Only
// where none is found so is it looked up along the whole path. A shim of a version manager on the
// path (mise's, asdf's) is never started, since the version files of the folder it starts in pick
// its program: the install it stands for is taken (rt::shim_install).
std::optional<std::string> find_user_program(std::string_view name, std::string_view search_path);
// The same for many names along one search path, whose folders are judged once.
class UserPrograms {
 public:
  explicit UserPrograms(std::string_view search_path);
  std::optional<std::string> find(std::string_view name) const;

 private:
  rt::ProgramsOutsideRuns outside_runs_;
  std::string without_shims_;
};
// An agent program (claude, codex) the engine starts by the name the user gave it: found along
// the engine's search path (find_user_program), else, for a bare name, in an installer's folder
// (rt::installer_folders) that was missing at the engine's start (Claude Code's installer makes
// ~/.local/bin), else in the newest folder of a Node.js version manager's versions that holds it
// (rt::node_version_folders: npm's global install into a Node installed since), else behind a
// version manager's shim made since (rt::shim_folders). That folder then joins the engine's path
// after the user's (Core::child_path), so that the launch,
// the walls' list of agent programs, the runner's probe and the sign-in find the same file from
// now on, as after a restart. No run makes such a folder on the host: the walls hold each one,
// each version manager's versions, shims and installs folder, missing ones by name, wherever a root holds it
// (sandbox::writable_program_folders, SandboxRequest::program_folders).
std::optional<std::string> find_agent_program(Core& core, std::string_view name);

// find_user_program's file, or, where there is none at all, the words a start of it would fail
// with: a bare name is never started, which a lookup at the start could find elsewhere.
Result<std::string> found_user_program(std::string_view name, std::string_view search_path);

}  // namespace pellakin::core
