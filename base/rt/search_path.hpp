#pragma once
// The search path that outside programs get and that the engine searches for programs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::rt {

// The inherited PATH extended by the usual developer-tool and Node.js version-manager folders.
// Computed once per process.
const std::string& discover_login_path();

// The same computed again now: it holds the folders made since the process started (an
// installer's ~/.local/bin, a version manager's newest Node.js).
std::string current_login_path();

// The computation itself, from explicit inputs (tests call it directly).
std::string build_login_path(const std::optional<std::string>& path, const std::optional<std::string>& home,
                             const std::optional<std::string>& pnpm_home);

// The folders of programs alone that build_login_path adds where they are (~/.local/bin,
// ~/.cargo/bin, …), first of those it adds: where an installer puts a program for the user,
// making the folder when it is missing, so one installed since a process started may lie in a
// folder that process did not search. (pnpm's home holds its store too; the version managers'
// folders change with each version.)
std::vector<std::string> installer_folders(const std::optional<std::string>& home);

// Where a Node.js version manager keeps each version's programs: folder/<version>/sub_path
// (nvm's, fnm's in either home, mise's), in the order build_login_path takes them. A version
// installed since a process started has a folder that process did not search.
struct NodeVersionFolders {
  std::string folder;
  std::string sub_path;
};
std::vector<NodeVersionFolders> node_version_folders(const std::optional<std::string>& home);

// The newest Node.js version folder of a version manager: folder/<version>/sub_path; where
// `program` is given, the newest that holds that program.
std::optional<std::string> newest_version_folder(const std::string& folder, const std::string& sub_path,
                                                 std::string_view program = {});

// A version manager's shims folder (mise's, asdf's) and the installs its shims stand for:
// installs/<tool>/<version>/bin. A shim picks its program by the version files of the folder it
// is started in and those above it (.tool-versions, mise.toml: a run writes its workspace's, and
// asdf's "path:" versions name any folder's program), so the engine never starts one itself.
struct ShimFolders {
  std::string shims;
  std::string installs;
};
std::vector<ShimFolders> shim_folders(const std::optional<std::string>& home);

// The program a shim stands for, in the shims folders' installs: the newest version of a tool
// that holds it, as nvm's are taken (tools in name order where two hold it).
std::optional<std::string> shim_install(const ShimFolders& folders, std::string_view program);

// The folders of the system's own programs, which no user and no run writes.
inline constexpr const char* kSystemProgramPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The search path without the shims folders of shim_folders(HOME): a program started outside the
// walls in a folder a run writes would run what that folder's version files pick.
std::string without_shim_folders(std::string_view search_path);

// The PATH for `program`: where it is a shim's install (shim_install), that install's bin folder
// first, as the version manager's own exec gives it, so that what it starts by name (an npm
// install's `node`) is that install's and not what a shim picks in the folder it runs in.
std::string install_bin_first(std::string_view program, std::string_view search_path);

// A helper program the engine starts itself (lsof, tar, curl, ps, git), found only in the
// system's folders: a folder of the home on the search path could hold a run's program of that
// name.
std::optional<std::string> find_system_program(std::string_view name);
// `name` along `search_path` with every folder a run may write left out (and relative ones): for
// a helper a caller may point elsewhere (a test's stand-in), never one a run could have put there.
// Which folders those are is the installed filter's answer (leave_out_run_folders); a process that
// installed none leaves out the folders inside HOME. A shim on the path (shim_folders) is never
// taken: the install it stands for is (shim_install), after every other folder.
std::optional<std::string> find_program_outside_runs(std::string_view name, std::string_view search_path);
// The same along `left_out`, the installed filter's answer for a search path (what a caller gives
// its child as PATH): its folders are not walked again. A process that installed none still
// leaves out the folders inside HOME.
std::optional<std::string> find_program_along_left_out(std::string_view name, std::string_view left_out);

// find_program_outside_runs for many names along one search path: the path's shims are split off
// and its folders left out once, not at every name (the filter reads the agents' records).
class ProgramsOutsideRuns {
 public:
  explicit ProgramsOutsideRuns(std::string_view search_path);
  std::optional<std::string> find(std::string_view name) const;

 private:
  friend std::optional<std::string> find_program_along_left_out(std::string_view, std::string_view);
  ProgramsOutsideRuns(std::string_view folders, bool filter_them);
  std::vector<ShimFolders> held_;  // the shims folders split off, whose installs come last
  std::string folders_;
  bool filtered_ = false;
};

// The search path with the folders a run may write (or whose links it may change) left out: the
// engine's one answer, installed once at its start. The filter installed before is returned.
using RunFolderFilter = std::string (*)(std::string_view search_path);
RunFolderFilter leave_out_run_folders(RunFolderFilter filter);

}  // namespace pellakin::rt
