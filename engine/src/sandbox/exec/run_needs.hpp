#pragma once
// What a run stands on besides the profile's rules, found before the mounts are made: its
// working folder, its programs (the agent program, the engine and its helpers, the MCP servers,
// wherever they lie, the host's /tmp included), its home, temporary folder and search path, and
// the user's ssh agent. In the private /tmp they are shown where the rules let them be read.
#include <string>
#include <vector>

#include "engine/src/sandbox/exec/policy.hpp"

namespace pellakin::sandbox_exec {

// The variable through which the engine names the programs a run starts besides its own
// (separated by ':'); taken out of the environment before the program starts.
inline constexpr const char* kShownProgramsVariable = "PK_SANDBOX_SHOW";

// `temp_installs`, when given, gets the programs' files that lie in a temporary folder (/tmp,
// /var/tmp or one of `own_temps`), where the rules let everything be written: the run is shown
// them read-only.
std::vector<std::string> run_paths(const std::string& workdir, const std::string& program,
                                   const std::vector<std::string>& own_temps = {},
                                   std::vector<std::string>* temp_installs = nullptr);

// Whether the rules let the run make files in its TMPDIR (unset or relative: true) and it holds
// no HOME. Where not (the engine's TMPDIR beside the home, shown from the host, or the home
// itself), the run's own /tmp stands for it.
bool run_tmpdir_writable(const Policy& policy);

// The ssh agent's socket (SSH_AUTH_SOCK), canonical, when it names one: it stays reachable.
std::string ssh_agent_socket();

// Creates the folders the policy lets the program write that do not exist yet below the home
// folder, in a folder of the user's that exists (a first cache: ~/.npm, ~/.cache), which a
// read-only home would not let the program make. A tool's own cache (~/.npm) is made only where
// the tool is on the run's search path; one not made stays under the home's walls. Each folder
// made is added to `made`.
void make_missing_writable_folders(const Policy& policy, std::vector<std::string>& made);

// Creates each cache folder given a layer of its own (-L) that is missing where the rules let the
// run make it anyway (a home inside a writable folder): its layer then holds what the run puts
// there, where the run would have made the folder itself. Each folder made is added to `made`.
void make_missing_layered_folders(const Policy& policy, const std::vector<std::string>& folders,
                                  std::vector<std::string>& made);

}  // namespace pellakin::sandbox_exec
